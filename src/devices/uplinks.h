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

// Receive thread of one uplink device; p carries the device index.  Never
// returns: a raw device that fails is reopened every 500 ms, a failing TUN or
// TAP uplink ends the process.
void *Thread_TUN_Recv(void *p);

// Calls out of the receive loop into the subsystems above (tunnel, NAT
// engine, per-address statistics), declared here so that this folder does not
// include theirs.
//
// A tunnel packet for server link link_index: info is the frame's dissection,
// buf/len the transport payload, total_len the length of the IP packet.
void Process_Incoming_Data(int link_index, IP_ETH_INFO *info, uint8_t *buf, int len, int total_len);
// Reverse translation of a reply pi that arrived on an uplink: the uplink
// index of its translation (or -1), with the reply's new source and
// destination (addresses network order, ports host order) and in *nat_id the
// local target of the flow (-1 the NAT device, -2 the TUN device, or a
// driver id).
int Find_Reverse_NAT_Session(IP_ETH_INFO *pi, uint32_t *ip_src, uint32_t *ip_dst, uint16_t *port_src,
                             uint16_t *port_dst, int *nat_id);
// Rewrites the IP packet buf of len bytes in place to the given addresses and
// ports; 1 when done.
int Perform_NAT(IP_ETH_INFO *pi, uint8_t *buf, int len, uint32_t ip_src, uint32_t ip_dst, uint16_t port_src,
                uint16_t port_dst);
// Counts one packet of len bytes for address addr in the per-address
// records (ip_records_db.Update_IP_Counters).
void Count_IP_Traffic(uint32_t addr, int len, char type, char direction, uint64_t ts);
// Number of loaded domain rules.
extern int max_dns_rules;

// The receive loop makes the four calls above through this table (by default
// the functions themselves), so that tests can watch what it hands on.
struct UPLINK_CALLS {
    void (*incoming_data)(int link_index, IP_ETH_INFO *info, uint8_t *buf, int len, int total_len);
    int (*find_reverse_nat)(IP_ETH_INFO *pi, uint32_t *ip_src, uint32_t *ip_dst, uint16_t *port_src, uint16_t *port_dst,
                            int *nat_id);
    int (*perform_nat)(IP_ETH_INFO *pi, uint8_t *buf, int len, uint32_t ip_src, uint32_t ip_dst, uint16_t port_src,
                       uint16_t port_dst);
    void (*count_ip)(uint32_t addr, int len, char type, char direction, uint64_t ts);
};
extern UPLINK_CALLS uplink_calls;

// Two more calls out of the receive loop, made directly (local folder).
// 1 when translations are in use (the NAT device is open, or IP or domain
// rules are loaded): only then are replies looked up for reverse translation.
int NAT_In_Use();
// 1 when an ICMP packet received on device tun_index (ip: the IP packet of
// ip_len bytes) answers an uplink's liveness probe; it is then taken.
int ICMP_Probe_Reply(int tun_index, IP_ETH_INFO *info, const uint8_t *ip, int ip_len, uint64_t now);
