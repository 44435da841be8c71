// Calls that start-up, the main loop and the configuration loader make into
// the subsystems above the runtime.  Declared here so that the runtime never
// includes a higher folder; each owner defines the function in its own code.
// Until it does, src/runtime/placeholders.cpp holds a stand-in.
#pragma once

#include <stdint.h>

// Client registry (tunnel): clears the address tables, prepares the device
// signature check.  Called once, after RAND_SIGN is filled, before any thread.
void Init_Server();
// Users file (tunnel): at start-up and by the control loop.
void Reload_Clients(const char *fname);
// IP and domain rules (policy): at start-up and on a signal reload.
void Reload_IP_Rules(const char *fname);
// Status server (monitor): returns at once; the listener runs on its own thread.
void Start_HTTP_Server();
// Writes the DNS statistics file of the per-address records (policy):
// ip_records_db.Export_DNS_Stat(fname).
void Export_DNS_Stat(const char *fname);

// Uplink devices (devices): index into tun_pool, or negative on failure.
int Set_TUN(const char *tun_name, const char *if_addr, const char *if_mask);
int Set_TAP(const char *tap_name, const char *if_addr, const char *if_mask);
int Set_RAW(const char *dev);
// Uplink devices in use (devices): one receive thread each.
extern int max_tun;

// Thread bodies started by Start_TUN; none of them returns.
void *Thread_Main_TUN(void *p);      // local TUN device reader (local)
void *Thread_Main_TAP(void *p);      // local TAP device reader (local)
void *Thread_Main_NAT(void *p);      // NAT device reader (local)
void *Thread_Pipe(void *p);          // relay pipe of one local device; p: int[3] (devices)
void *Thread_Link_Control(void *p);  // per-client control loop (tunnel)
void *Thread_TUN_Recv(void *p);      // uplink receive loop; p: the device index (devices)

// Record of the calls the stand-ins received, one line per call, for tests
// that check what the loader passes on.  Lives in placeholders.cpp.
void placeholder_record(const char *format, ...) __attribute__((format(printf, 1, 2)));
const char *placeholder_call_log();
