// Uplink liveness: ICMP echo probes out of every server uplink, whose answers
// give each uplink its icmp_last_ping_recv (us) and icmp_ping_time (round
// trip, us), the two values the rules and the NAT engine choose uplinks by.
//
// Every PING_ICMP_INTERVAL, while translations are in use (NAT_In_Use), each
// uplink that can send gets one echo request from its local_address to the
// next address of ICMP_SERVERS (the list is walked in turn, per uplink).  The
// identifier says which uplink sent it (ICMP_PROBE_IDENT + index); only the
// latest probe of an uplink is outstanding, and only its answer counts: from
// the address it was sent to, to the uplink's address, on the uplink's
// device, with the same identifier and sequence number, answered once.
#pragma once

#include <stdint.h>

#include "packet/ip_processing.h"
#include "runtime/definitions.h"

#define ICMP_PROBE_IDENT 0xB600    // echo identifier of uplink i: ICMP_PROBE_IDENT + i
#define ICMP_PROBE_TICK_US 100000  // the probe thread looks for due uplinks this often
#define ICMP_PROBE_PAYLOAD 8       // bytes after the echo header: the send time, us, big-endian

// The outstanding probe of one uplink.  Guarded by the probe module's mutex.
struct ICMP_PROBE {
    uint32_t target;  // network order; 0 = none outstanding
    uint16_t seq;     // sequence number of the latest probe
    int answered;     // its answer was taken
    uint64_t sent;    // us
    int next_server;  // index into ICMP_SERVERS of the next target
};
extern ICMP_PROBE icmp_probes[MAX_LINKS];

// Sends one probe out of uplink i at now (us) when the uplink can send and
// ICMP_SERVERS is not empty; 1 when it was written to the device.
int Send_ICMP_Probe(int i, uint64_t now);
// One pass: every uplink whose last probe is PING_ICMP_INTERVAL old (or that
// never sent one) gets one.  Number of probes sent.
int Send_ICMP_Probes(uint64_t now);
// An ICMP packet received on device tun_index (ip: the IP packet, ip_len
// bytes; info its dissection): 1 when it is the answer to an uplink's
// outstanding probe, whose liveness fields are then set; 0 otherwise.
int ICMP_Probe_Reply(int tun_index, IP_ETH_INFO *info, const uint8_t *ip, int ip_len, uint64_t now);

// Probe thread (started once at start-up); the argument is not used.
void *Thread_ICMP_Probe(void *p);

void icmp_probe_reset_for_test();
