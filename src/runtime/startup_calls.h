// Calls that start-up, the main loop and the configuration loader make into
// the subsystems above the runtime.  Declared here so that the runtime never
// includes a higher folder; each owner defines the function in its own code.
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
void *Thread_ICMP_Probe(void *p);    // uplink liveness probes, sent while translations are in use (local)

// Calls of the downstream path into the policy and NAT code (the local TUN
// thread's rules step, the DNS answers seen by dispatch).  Addresses network
// order, ports host order.
#include "packet/ip_processing.h"
#include "runtime/definitions.h"
// Reads one DNS message sent towards a client; the number of addresses taken.
int Process_All_DNS_Answers(uint8_t *buf, int len);
// 1 with the groups of the IP rule covering addr, else 0 and groups untouched.
int Get_IP_Rule(uint32_t addr, int8_t *groups);
// 1 with the groups learnt for addr from DNS answers (ip_records_db), else 0.
int Find_DNS_Rule(uint32_t addr, int8_t *groups);
// Translation of the flow of pi: uplink index or -1, with the translated
// tuple.  mask_links 0 only looks up; otherwise one may be made on an uplink
// whose bit is set.
int Find_Forward_NAT_Session(IP_ETH_INFO *pi, uint32_t *ip_src, uint32_t *ip_dst, uint16_t *port_src,
                             uint16_t *port_dst, int nat_id, int mask_links);
