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
