// Definitions of the process-wide state declared in runtime/globals.h.
#include "runtime/globals.h"

int COUNT_CLIENTS = 0, COUNT_QLN_LINKS = 0, COUNT_ARP = 0, COUNT_IP_FRAGMENTS = 0, COUNT_IP_FRAGMENTS_DATA = 0,
    COUNT_SORT = 0, COUNT_SORT_THREADS = 0, COUNT_SORT_DATA = 0, COUNT_SORT_DATA_BUF = 0, COUNT_PIPE_BUF = 0;

// The main lock is held for the handling of one packet, well under a
// microsecond, while a sleep on it and the wake-up after cost several: a
// thread that finds it held spins a little first (glibc's adaptive mutex).
// The recursion is kept here, beside the mutex: main_owner names the holder
// (only the holder ever stores its own id, so a thread that reads its own id
// holds the lock), main_depth counts its nested calls.
pthread_mutex_t tun_mutex = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;
static pthread_t main_owner;  // 0 while free; read and written atomically
static int main_depth;        // the holder's nesting; only the holder touches it

void main_lock() {
    const pthread_t self = pthread_self();
    if (__atomic_load_n(&main_owner, __ATOMIC_RELAXED) == self) {
        main_depth++;
        return;
    }
    pthread_mutex_lock(&tun_mutex);
    __atomic_store_n(&main_owner, self, __ATOMIC_RELAXED);
    main_depth = 1;
}

void main_unlock() {
    if (--main_depth > 0) return;
    __atomic_store_n(&main_owner, (pthread_t)0, __ATOMIC_RELAXED);
    pthread_mutex_unlock(&tun_mutex);
}

void Main_Lock_Init() {
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    pthread_mutexattr_settype(&a, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(&tun_mutex, &a);
    pthread_mutexattr_destroy(&a);
    main_owner = 0;
    main_depth = 0;
}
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
