// Definitions of the process-wide state declared in runtime/globals.h.
#include "runtime/globals.h"

int COUNT_CLIENTS = 0, COUNT_QLN_LINKS = 0, COUNT_ARP = 0, COUNT_IP_FRAGMENTS = 0, COUNT_IP_FRAGMENTS_DATA = 0,
    COUNT_SORT = 0, COUNT_SORT_THREADS = 0, COUNT_SORT_DATA = 0, COUNT_SORT_DATA_BUF = 0, COUNT_PIPE_BUF = 0;

pthread_mutex_t tun_mutex = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
void main_lock() { pthread_mutex_lock(&tun_mutex); }
void main_unlock() { pthread_mutex_unlock(&tun_mutex); }
pthread_spinlock_t counters_spinlock;
pthread_spinlock_t tun_spinlock;

// Locks usable before Init_System runs (tests, tools): Init_System sets them up again.
__attribute__((constructor)) static void init_spinlocks() {
    pthread_spin_init(&counters_spinlock, PTHREAD_PROCESS_SHARED);
    pthread_spin_init(&tun_spinlock, PTHREAD_PROCESS_SHARED);
}

char CONFIG_FNAME[1000] = "";
volatile int RELOAD_TRIGGER = 0;
uint16_t rnd16[65536];
uint8_t RAND_SIGN[RAND_SIGN_LEN];
int nat_session_expire[256];
uint32_t ip_rules_counters[33];

int tap_fd = -1, tun_fd = -1, nat_fd = -1;
int quillon_tap_id = -3, quillon_tun_id = -2, quillon_nat_id = -1;
uint64_t TAP_HW_ADDR = ~0ULL;
int fd_pipe_tun[3] = {-1, -1, -1}, fd_pipe_tap[3] = {-1, -1, -1}, fd_pipe_nat[3] = {-1, -1, -1};
volatile uint64_t TAP_USED_TIME_CURR = 0, PIPE_USED_TIME_CURR = 0;
uint64_t TAP_USED_TIME = 0, PIPE_USED_TIME = 0;
volatile time_t LAST_CUSTOMER_TRAFFIC = 0;
int active_qln_server = 0;
FAST_DB *p_ip_rules_db = nullptr;
