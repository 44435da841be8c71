// Uplink devices and the link receive loop: registration of TUN, TAP and raw
// uplinks in tun_pool, the matching of an arriving packet to a server link,
// and the per-device receive thread that sorts out ARP, DHCP, NAT replies and
// tunnel traffic.
#pragma once

#include <stdint.h>

#include "packet/ip_processing.h"

// Registers a TUN or TAP uplink (the maker's driver first, then the ordinary
// one) with its address and mask (dotted quads, empty: none): its index in
// tun_pool, the existing index for a name already registered, or -1 when the
// pool is full or the device cannot be opened.
int Set_TUN(const char *tun_name, const char *if_addr, const char *if_mask);
int Set_TAP(const char *tap_name, const char *if_addr, const char *if_mask);
// Registers (or reopens) a raw uplink: a promiscuous packet socket bound to
// interface dev.  -1 only when the pool is full; a socket that cannot be set
// up leaves the entry reserved with fd -1, to be retried by its receive thread.
int Set_RAW(const char *dev);

// The first server link (declaration order) on device tun_index whose local
// address and ports, and remote address and ports (or per-link server table
// when several servers are declared), accept the packet; -1 when none.
int Find_Base_Link(int tun_index, IP_ETH_INFO *info);

// One frame from an AF_PACKET socket bound to interface index.  buf must hold
// 65536 bytes (maxlen does not limit the receive).  -1 on a socket error, 0 for
// a refused frame, else the frame length.
int32_t read_raw(int socket, uint8_t *buf, int maxlen, int index);
// As read_raw for point-to-point devices (no Ethernet header).
int32_t read_raw_ptp(int socket, uint8_t *buf, int maxlen, int index);

// Receive thread of one uplink device; p carries the device index.  A raw
// device's thread never returns (a device that fails is reopened every
// 500 ms).  The TUN and TAP uplinks are read by one thread, the first of
// their receive threads to start; the later ones hand their device to it and
// return.  TUN uplinks with several queues (TUN_QUEUES, tun_queues.h) have
// their further queues read by one more thread per queue (bh-recv-qK), which
// that first thread starts.  A failing TUN or TAP uplink ends the process.
void *Thread_TUN_Recv(void *p);

// Calls out of the receive loop into the folders above (tunnel, NAT engine,
// liveness probes, per-address records).  The composition root fills the
// table at start-up; tests may point entries at their own functions.
struct UPLINK_CALLS {
    // A tunnel packet for server link link_index: info is the frame's
    // dissection, buf/len the transport payload, total_len the length of the
    // IP packet (tunnel: Process_Incoming_Data).
    void (*incoming_data)(int link_index, IP_ETH_INFO *info, uint8_t *buf, int len, int total_len);
    // Reverse translation of a reply pi that arrived on an uplink: the uplink
    // index of its translation (or -1), with the reply's new source and
    // destination (addresses network order, ports host order) and in *nat_id
    // the local target of the flow (-1 the NAT device, -2 the TUN device, or
    // a driver id) (local: Find_Reverse_NAT_Session).
    int (*find_reverse_nat)(IP_ETH_INFO *pi, uint32_t *ip_src, uint32_t *ip_dst, uint16_t *port_src, uint16_t *port_dst,
                            int *nat_id);
    // Rewrites the IP packet buf of len bytes in place to the given addresses
    // and ports; 1 when done (local: Perform_NAT).
    int (*perform_nat)(IP_ETH_INFO *pi, uint8_t *buf, int len, uint32_t ip_src, uint32_t ip_dst, uint16_t port_src,
                       uint16_t port_dst);
    // Counts one packet of len bytes for address addr in the per-address
    // records (policy: Count_IP_Traffic).
    void (*count_ip)(uint32_t addr, int len, char type, char direction, uint64_t ts);
    // 1 when translations are in use (the NAT device is open, or IP or domain
    // rules are loaded): only then are replies looked up for reverse
    // translation (local: NAT_In_Use).
    int (*nat_in_use)();
    // 1 when an ICMP packet received on device tun_index (ip: the IP packet
    // of ip_len bytes) answers an uplink's liveness probe; it is then taken
    // (local: ICMP_Probe_Reply).
    int (*icmp_probe_reply)(int tun_index, IP_ETH_INFO *info, const uint8_t *ip, int ip_len, uint64_t now);
    // Number of loaded domain rules (policy: max_dns_rules).
    int (*domain_rules)();
    // Handles the answers that the local TUN device holds right after this
    // thread's deliveries into it, once they have left; returns the packets
    // handled (local: Local_TUN_Take_Answers).  nullptr: left to the device's
    // reader threads.
    int (*local_answers)();
};
extern UPLINK_CALLS uplink_calls;
