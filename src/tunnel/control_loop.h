// Control loop: the thread that does all periodic work for the clients.  Every
// CONTROL_SLEEP_INTERVAL it visits each client (connection time-outs, due
// acknowledgements, session maintenance, link rates, parity recovery, release
// of held packets, the optional status line, retirement of silent clients);
// once per GARBAGE_INTERVAL it sweeps the connection map, the address cache and
// the route table; every cycle it expires old IP fragments; and every
// RELOAD_CUSTOMERS_INTERVAL it re-reads the users file.  It never sends pings:
// the server only answers them.
#pragma once

#include <stdint.h>

#define GARBAGE_INTERVAL 1000000ULL   // us between sweeps of the connection map and address cache
#define CLIENT_DEAD_TIME 40000000ULL  // us without a ping or response before a client is retired

// Times of the loop (us of microtime()), all set to the start time.
struct CONTROL_TIMES {
    uint64_t last_time;            // previous cycle
    uint64_t last_garbage_time;    // previous sweep
    uint64_t last_customers_time;  // previous users-file read
};

// Decay factor of a cycle at t after one at last_time: 1 - dt for dt seconds
// (single precision), 0 once dt is above one second.  Rates multiplied by it
// each cycle read as bytes per second.
float Fade_Factor(uint64_t t, uint64_t last_time);

// One cycle of work for the client in slot client_index at the cycle's time ct
// with the cycle's decay factor.  Main lock held on entry and on return; it is
// released while the status line is printed.  The slot may be empty on return
// (the client was retired).
void Check_Client(int client_index, uint64_t ct, float diff_time);

// One cycle of the loop at time t, after its sleep: every client under its own
// acquisition of the main lock, then the clean-up steps, then the users file
// outside the lock.  Updates *times.
void Control_Cycle(CONTROL_TIMES *times, uint64_t t);

// The thread body, started by the composition root; p is
// ignored; never returns.
void *Thread_Link_Control(void *p);
