// The composition root (runtime/braidhub.cpp): start-up, main loop and
// watchdog.  Only main() and the start-up tests include this header.
#pragma once

#include <stdint.h>

int braidhub_main(int argc, char **argv);
// Points every table of upward calls (uplink receive loop, dispatch, the
// configuration loader) at its owner's functions.  Done first by
// braidhub_main; tests that run a lower folder against the real upper ones
// call it themselves.
void Fill_Call_Tables();
int Init_System();  // 1, or ends the process
void Init_Time();
void Init_Random();
void signal_refresh(int signo);
int Start_TUN(const char *fname);  // 1 on success, 0 on failure
void *Thread_WATCHDOG(void *);
// One pass of the main loop after its one-second sleep: publishes the
// per-second write times, reloads on signal or interval, exports the DNS
// statistics when due.  1 when it exported (the caller restarts that interval).
int Main_Loop_Step(uint64_t *t_reload, uint64_t t_dns_stat);
// 1 when no client traffic was seen for WATCHDOG_TIMER seconds at now_s.
int Watchdog_Expired(uint64_t now_s);
