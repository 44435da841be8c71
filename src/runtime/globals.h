// Process-wide state shared across folders, grouped by the folder that owns
// (writes) it, with the lock that guards each group.  Everything is defined
// in runtime/globals.cpp; each folder's own tables stay in its own header.
#pragma once

#include <pthread.h>
#include <stdint.h>
#include <time.h>

#include "runtime/definitions.h"

// ---- Locks (runtime) -------------------------------------------------------
// Main lock (recursive): the client registry and everything inside a client.
// A recursive lock on top of the adaptive mutex tun_mutex (another thread may
// try tun_mutex itself to see whether the lock is held).
extern pthread_mutex_t tun_mutex;
void main_lock();
void main_unlock();
// Sets the main lock up afresh, free; before any thread that uses it.
void Main_Lock_Init();
extern pthread_spinlock_t counters_spinlock;  // rule stores and per-address records
extern pthread_spinlock_t tun_spinlock;       // per-second device write times, pipe counter

// ---- Start-up and main loop (runtime/braidhub.cpp) -------------------------
// Written by start-up before any thread, or by the signal handler and the
// main loop; no lock.
extern char CONFIG_FNAME[1000];
extern volatile int RELOAD_TRIGGER;       // incremented by the reload signal
extern uint16_t rnd16[65536];             // flow-hash table, filled once by Init_System
extern uint8_t RAND_SIGN[RAND_SIGN_LEN];  // device-proof challenge, filled once by Init_System
extern int active_qln_server;

// Flow hash of a 4-tuple (addresses in network order, ports in host order).
static inline uint16_t flow_hash(uint32_t src, uint32_t dst, uint16_t sport, uint16_t dport) {
    uint32_t x = src ^ dst ^ sport ^ dport;
    return rnd16[(x >> 16) ^ (x & 0xFFFF)];
}

// ---- Live-object counters, reported in the status document ----------------
// Main lock: client records, link records and address-cache entries (tunnel),
// reordering records and buffers (bonding), reassembly records (packet).
extern int COUNT_CLIENTS, COUNT_QLN_LINKS, COUNT_ARP;
extern int COUNT_IP_FRAGMENTS, COUNT_IP_FRAGMENTS_DATA;
extern int COUNT_SORT, COUNT_SORT_THREADS, COUNT_SORT_DATA, COUNT_SORT_DATA_BUF;
// tun_spinlock: relay-pipe buffers (devices).
extern int COUNT_PIPE_BUF;

// ---- Local devices (opened by start-up, written by devices and local) ------
// Descriptors and driver ids are set before any thread starts and read
// without a lock afterwards.
extern int tap_fd, tun_fd, nat_fd;
extern int quillon_tap_id, quillon_tun_id, quillon_nat_id;
extern uint64_t TAP_HW_ADDR;
extern int fd_pipe_tun[3], fd_pipe_tap[3], fd_pipe_nat[3];
// tun_spinlock: the running second's device and pipe write times (devices);
// the main loop publishes them once a second into the plain pair.
extern volatile uint64_t TAP_USED_TIME_CURR, PIPE_USED_TIME_CURR;
extern uint64_t TAP_USED_TIME, PIPE_USED_TIME;

// ---- Tunnel ----------------------------------------------------------------
// Main lock: second of the latest accepted client ping; read by the watchdog.
extern volatile time_t LAST_CUSTOMER_TRAFFIC;

// ---- NAT engine (local) ----------------------------------------------------
// Expiry of a translation by IP protocol, filled by the configuration loader.
extern int nat_session_expire[256];

// ---- IP rules (policy) -----------------------------------------------------
// counters_spinlock: hits per rule class.  The store is made once by Init_System.
extern uint32_t ip_rules_counters[33];
struct FAST_DB;
extern FAST_DB *p_ip_rules_db;
