// Process-wide state of the spine: live-object counters, global locks, the
// random tables and the local device descriptors.
#pragma once

#include <pthread.h>
#include <stdint.h>
#include <time.h>

extern int COUNT_CLIENTS, COUNT_QLN_LINKS, COUNT_ARP, COUNT_IP_FRAGMENTS, COUNT_IP_FRAGMENTS_DATA, COUNT_SORT,
    COUNT_SORT_THREADS, COUNT_SORT_DATA, COUNT_SORT_DATA_BUF, COUNT_PIPE_BUF;

// Main lock (recursive): the client registry and everything inside a client.
extern pthread_mutex_t tun_mutex;
void main_lock();
void main_unlock();
extern pthread_spinlock_t counters_spinlock;  // rule stores and per-address records
extern pthread_spinlock_t tun_spinlock;       // per-second device write times, pipe counter

extern char CONFIG_FNAME[1000];
extern volatile int RELOAD_TRIGGER;
extern uint16_t rnd16[65536];
extern uint8_t RAND_SIGN[40];
extern int nat_session_expire[256];
extern uint32_t ip_rules_counters[33];

extern int tap_fd, tun_fd, nat_fd;
extern int quillon_tap_id, quillon_tun_id, quillon_nat_id;
extern uint64_t TAP_HW_ADDR;
extern int fd_pipe_tun[3], fd_pipe_tap[3], fd_pipe_nat[3];
extern volatile uint64_t TAP_USED_TIME_CURR, PIPE_USED_TIME_CURR;
extern uint64_t TAP_USED_TIME, PIPE_USED_TIME;
extern volatile time_t LAST_CUSTOMER_TRAFFIC;
extern int active_qln_server;

// Flow hash of a 4-tuple (addresses in network order, ports in host order).
static inline uint16_t flow_hash(uint32_t src, uint32_t dst, uint16_t sport, uint16_t dport) {
    uint32_t x = src ^ dst ^ sport ^ dport;
    return rnd16[(x >> 16) ^ (x & 0xFFFF)];
}

// Start-up, main loop and watchdog (braidhub.cpp).
struct FAST_DB;
extern FAST_DB *p_ip_rules_db;  // the IP rules store, created by Init_System
int braidhub_main(int argc, char **argv);
int Init_System();  // 1, or ends the process
void Init_Time();
void Init_Random();
void signal_refresh(int signo);
int Start_TUN(const char *fname);  // 1 on success, 0 on failure
void *Thread_WATCHDOG(void *);
// Opens a local device through the maker's driver, falling back to the
// ordinary driver; *qln_id keeps its value unless the maker's driver is used.
int Open_Local_Device(const char *name, int tap, int *qln_id);
// One pass of the main loop after its one-second sleep: publishes the
// per-second write times, reloads on signal or interval, exports the DNS
// statistics when due.  1 when it exported (the caller restarts that interval).
int Main_Loop_Step(uint64_t *t_reload, uint64_t t_dns_stat);
// 1 when no client traffic was seen for WATCHDOG_TIMER seconds at now_s.
int Watchdog_Expired(uint64_t now_s);
