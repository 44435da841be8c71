// Downstream dispatch: a packet from the local side (or from another client)
// is matched to its client, given a route list by route selection and sent
// as tunnel data on each listed link, with the running parity block of the
// client's current 16-packet group built alongside.
//
// QLN_CLIENT::Send_Remote is declared with the client record (tunnel/client.h):
//   int Send_Remote(int *n_link_, uint8_t *buf, int len, IP_ETH_INFO *info, int *state_tcp_,
//                   int *state_udp_, int selector, unsigned int hash, int alg_type);
// It returns the number of copies written to a device (parity blocks not
// counted).  Main lock held by the caller.
#pragma once

#include <stdint.h>

#include "packet/ip_processing.h"

// Hands buf/len (an IP packet when info->eth_offset is 0, else an Ethernet
// frame; info its dissection) to the client it is for, never to slot
// n_client_exclude (-1 for none).  A broadcast frame goes to every client.
// Returns 1 when a client took a unicast packet, else 0 (also for
// broadcasts).  buf needs 1024 bytes of room in front of it, where the
// headers are built; the packet bytes themselves come back unchanged.
// Takes the main lock (recursive: callers may already hold it).
int Process_Packet(uint8_t *buf, int len, IP_ETH_INFO *info, int n_client_exclude);

// Calls out of dispatch into policy, filled by the composition root.  Made
// under the main lock, only while DNS_STAT_FNAME is set.
struct DISPATCH_CALLS {
    // Counts one packet of len bytes for address addr in the per-address
    // records (policy: Count_IP_Traffic).
    void (*count_ip)(uint32_t addr, int len, char type, char direction, uint64_t ts);
    // Reads one DNS message sent towards a client; the number of addresses
    // taken (policy: Process_All_DNS_Answers).
    int (*dns_answers)(uint8_t *buf, int len);
};
extern DISPATCH_CALLS dispatch_calls;

struct QLN_CLIENT;
// Sends the client's held packets whose time has come (DOWNSTREAM_EQUALIZE);
// called with each packet dispatched to the client and from its control
// cycle.  Main lock held.
void Dispatch_Release_Held(QLN_CLIENT *c, uint64_t ct);

// Number of copies in a route list: entries before the first negative one,
// at most MAX_LINKS.
int Route_List_Length(const int *n_link);
