// Port-address translation of local traffic sent out through the server's own
// uplinks: the two translation tables, the uplink choice, the forward and
// reverse look-ups, the in-place rewrite and the reader of the NAT device.
//
// Addresses are held in network order, as in IP_ETH_INFO; ports as host-order
// numbers.  Perform_NAT writes both into the packet in network order.
//
// Locking: nat_mutex guards both tables.  Every look-up with its refresh and
// every creation (forward scan, port search, both entry writes) runs under it,
// so the NAT thread, the TUN thread and the uplink receive threads can call
// these functions at the same time without the main lock.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include "packet/ip_processing.h"
#include "runtime/definitions.h"

#define NAT_RETRIES 32  // port draws before a creation gives up

// One translation.  All zero means free (ts 0 lies below every current second).
struct NAT_SESSION {
    int link;                // uplink index into qln_links the flow leaves by
    int nat_id;              // local device the flow came from: quillon_nat_id / quillon_tun_id
    uint32_t ip_src_orig;    // untranslated source address
    uint32_t ip_src_nat;     // translated source: the uplink's local_address
    uint32_t ip_dst;         // destination (the remote end)
    uint16_t port_src_orig;  // untranslated source port
    uint16_t port_src_nat;   // translated source port
    uint16_t port_dst;       // destination port
    uint32_t ts;             // expiry, whole seconds of sectime(); free when below the current second
};

#define NAT_TABLE_ENTRIES (MAX_NAT_SESSIONS * NAT_SESSION_DELIMITER)

// Bucket b holds entries b * NAT_SESSION_DELIMITER ... + NAT_SESSION_DELIMITER - 1.
// Forward: keyed by the untranslated flow; backward: by the translated flow as
// its replies see it.
extern NAT_SESSION nat_sessions_forward[NAT_TABLE_ENTRIES];
extern NAT_SESSION nat_sessions_backward[NAT_TABLE_ENTRIES];
extern pthread_mutex_t nat_mutex;

// Bucket of a flow, 0 ... 65535.  Forward: (src, dst, sport, dport); backward:
// (translated src, dst, translated sport, dport), which is also the bucket of
// a reply hashed as (its dst, its src, its dport, its sport).
uint16_t get_hash(uint32_t addr1, uint32_t addr2, uint16_t port1, uint16_t port2);

// The uplink a new translation should leave by, among the server's uplinks i
// below max_links whose bit i is set in link_mask and that answered a probe
// within PING_TIMEOUT (highest nat_priority, then close to the lowest probe
// round trip, then weighted by the configured speed limits); -1 when none.
int Find_Best_NAT_Link(int link_mask);

// The translation of pi's flow, refreshed; when there is none and mask_links
// is not 0, a new one on an uplink admitted by the mask.  Returns the uplink
// index with the translated source and the destination in the out-parameters,
// or -1 (no translation and none may or can be made).  nat_id names the local
// device the packet was read from.  A new TCP/UDP translation over an uplink
// of the maker's driver is announced to the driver on tun_fd.
int Find_Forward_NAT_Session(IP_ETH_INFO *pi, uint32_t *ip_src, uint32_t *ip_dst, uint16_t *port_src,
                             uint16_t *port_dst, int nat_id, int mask_links);

// For a reply pi received on an uplink: the uplink index of its translation
// (refreshed), with the reply's new source (the remote end, unchanged) and new
// destination (the untranslated source) in the out-parameters and the local
// device of the flow in *nat_id; -1 (and *nat_id -1) when there is none.
int Find_Reverse_NAT_Session(IP_ETH_INFO *pi, uint32_t *ip_src, uint32_t *ip_dst, uint16_t *port_src,
                             uint16_t *port_dst, int *nat_id);

// Rewrites the IPv4 packet buf (len bytes) in place: addresses and header
// checksum; for TCP the ports and the TCP checksum, for UDP the ports with the
// UDP checksum set to 0 (none).  A fragment gets its addresses only (its ports
// were not dissected, a later fragment carries none).  1 when rewritten; 0 for
// a packet too short for its own headers, which is left untouched.
int Perform_NAT(IP_ETH_INFO *pi, uint8_t *buf, int len, uint32_t ip_src, uint32_t ip_dst, uint16_t port_src,
                uint16_t port_dst);

// 1 when uplink i can send translated traffic: it has a local address and is a
// TUN or point-to-point uplink, or knows its gateway's MAC.
int NAT_Link_Can_Send(int i);

// 1 when translations are in use: the NAT device is open, or IP or domain
// rules are loaded (rules may send TUN traffic out through an uplink).  The
// receive loop looks for reverse translations and the uplinks are probed only
// then.  Read without a lock; the rules' count does not drop to 0 while a
// reload replaces them.
int NAT_In_Use();

// One packet read from the NAT device (at buf, with 14 free bytes in front of
// it): translated and sent on an uplink.  1 when sent, 0 when dropped.
int Process_NAT_Packet(uint8_t *buf, int len, IP_ETH_INFO *pi);

// Reader of the NAT device nat_fd; the argument is not used.  Ends the process
// when the device fails.
void *Thread_Main_NAT(void *p);

// Clears both tables (tests and benchmarks).
void nat_reset_for_test();
