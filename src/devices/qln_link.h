// Link records: QLN_LINK (one path between a client and the server: a device of
// tun_pool, addresses, port ranges and two transports) and QLN_CONNECTION (the
// state of one transport, UDP or emulated TCP).  The same record describes the
// server's declared links (qln_links) and each client's links.
//
// The operations are defined in devices/qln_link.cpp.
#pragma once

#include <stdint.h>

#include "runtime/definitions.h"

// Link state bits of udp_state / tcp_state.  A connection carries traffic only
// while LINK_ESTABLISHED is set.
#define LINK_NOT_USED 0
#define LINK_INACTIVE 1
#define LINK_ADDR_ALLOCATED 2
#define LINK_CONNECTED 4
#define LINK_ESTABLISHED 8

#define LINK_PRIORITY_NORMAL 0
#define LINK_PRIORITY_PREFERRED 1
#define LINK_PRIORITY_BACKUP 2

// Send-time ring of a connection: entry (local_bytes_sent >> TS_DATA_SHIFT) mod
// MAX_TS_DATA holds the send time in microseconds >> 10.  A client's
// connection gets its ring when it is established (the first ping response
// that passes the checks on it); until then ts_data is null and nothing is
// recorded or read.  Rings are mapped zero pages: they take memory only
// where written.
#define TS_DATA_SHIFT 5
#define MAX_TS_DATA 65536

struct QLN_CONNECTION {
    uint8_t _start_clear[1];          // Clear() zeroes from here ...
    uint32_t current_remote_address;  // network order; 0 = no peer, nothing is sent
    int local_port;
    int remote_port;
    uint64_t ts_last_ping_sent;    // us
    uint64_t ts_last_ping_recv;    // us
    uint64_t ping_time;            // last round trip, us
    uint64_t ts_last_remote_ping;  // the peer's send time stamp of its last ping or data
    uint64_t local_bytes_sent;     // whole IP packets
    uint64_t local_bytes_recv;     // as reported by the peer
    uint64_t remote_bytes_recv;    // the peer's byte counter, widened
    uint64_t ts_last_ack_sent;     // us
    uint64_t ts_last_data_sent;    // us
    uint64_t ts_last_delay;        // us: when delay was measured
    uint64_t delay;                // one-way delay estimate, us
    int need_send_ack;
    // Round trips from acknowledgements: where the latest data packet with a
    // recorded send time starts, and the send time of the last acknowledged
    // position a round trip was taken from.
    uint64_t last_data_pos;
    uint64_t ts_acked_sent;  // us
    // us: the last ping, ping response or data packet that came by the
    // connection's current path (current_remote_address / remote_port /
    // local_port and the link's local_address).  While it is recent the
    // connection is not moved to another path.
    uint64_t ts_last_path_recv;
    // A path a ping asked to move the connection to while the key proof is
    // on: the move happens when a ping response from that path passes it.
    // pending_remote_address 0 = none.
    uint32_t pending_remote_address, pending_local_address;
    int pending_remote_port, pending_local_port, pending_tun;
    uint8_t _end_clear[1];  // ... up to here (exclusive)
    uint32_t *ts_data;      // MAX_TS_DATA entries or null; Clear() empties it, keeps it

    QLN_CONNECTION();
    void Clear();
    uint64_t get_delay();  // ping_time / 2, us
    uint64_t get_gap();    // bytes in flight: sent - acknowledged, or 0
    // A data packet is about to go out at local_bytes_sent: its send time
    // (ct >> 10) goes into ts_data there (nothing while there is no ring).
    void note_data_sent(uint64_t ct);
    // The peer acknowledged local_bytes_recv (it was prev_acked before): sets
    // ping_time from the recorded send time of that position and returns 1,
    // or returns 0 when the position yields no true round trip -- nothing
    // recorded, older than 10 s or in the future, not beyond the previous
    // acknowledgement (the same position named again only shows how long no
    // data has come), beyond the latest recorded data packet (its ring entry
    // is left from an earlier pass), or sent before the last position taken.
    int take_round_trip(uint64_t prev_acked, uint64_t ct);
};

struct QLN_LINK {
    int tun;        // index into tun_pool; -1 after construction
    int link_type;  // LINK_TYPE_* of the device
    char tun_if_name[50];
    int use_download_var;                  // peer version >= PROTOCOL_VERSION_WITH_DOWNLOAD_VAR
    uint32_t local_address;                // network order; 0 = any / unknown
    uint32_t remote_address;               // server link: first declared remote address, 0 = any
    uint32_t tap_gw_addr;                  // next-hop gateway on Ethernet-type links
    int local_port_min, local_port_max;    // accepted destination ports; min 0 = any
    int remote_port_min, remote_port_max;  // accepted source ports; min 0 = any
    int udp_state, tcp_state;              // LINK_* bits
    int priority;                          // LINK_PRIORITY_*
    int amount_sessions;                   // flow sessions bound to the link
    uint64_t icmp_last_ping_sent, icmp_last_ping_recv, icmp_ping_time;  // us; server uplinks' liveness probes
    uint32_t dhcp_expire, arp_expire, arp_renew;                        // seconds; not read
    int use_for_bind;
    int nat_priority;
    uint32_t tcp_sid;  // our next sequence number on the emulated TCP connection
    uint32_t tcp_did;  // acknowledgement we send: the peer's latest sequence number
    uint64_t client_id;
    uint64_t ts_tcp_syn_sent, ts_addr_allocated, ts_wait;  // not used
    uint64_t tap_mac;                                      // our MAC value on the device
    uint64_t gw_mac;                                       // gateway MAC value; 0 until learned
    float download_drops, upload_drops, upload_drops_last, upload_real_speed, upload_speed_limit, download_speed_limit,
        download_speed, upload_speed, upload_requested_speed, upload_max_speed, current_queue;
    // Tunnel packets on this link since the record was made, for the metrics:
    // sent by write() (the IP packet, without the 14 bytes in front), received
    // by the ping and data paths (the IP length).  Written under the main lock.
    uint64_t tx_packets, tx_bytes, rx_packets, rx_bytes;
    QLN_CONNECTION conn_tcp;
    QLN_CONNECTION conn_udp;

    QLN_LINK();
    void Cleanup_TCP();
    void Cleanup_UDP();
    // From a peer: upload_drops = drops * 100.0, upload_real_speed = upload * 1000.0.
    void Fill_Remote_Info(uint16_t drops, uint16_t upload);
    // For the peer: download_drops / 100 and download_speed / 1000, clamped to [0, 65535].
    void Fill_Remote_Info(uint16_t *drops, uint16_t *upload);
    // Sends one IPv4 packet built behind 14 free bytes at buf; len counts those
    // 14 bytes.  Bytes written, or 0 when nothing was sent.  csum_partial: a
    // TCP segment built by Fill_TCP_Header with its checksum left partial
    // (QLN_TUN::write_tun).
    int write(uint8_t *buf, int len, int csum_partial = 0);
};

// Fills the 14-byte Ethernet header in front of the packet for TAP and raw
// Ethernet links (1 only once the gateway MAC is known); 1 at once for TUN and
// point-to-point links.
int Fill_Link_MAC(QLN_LINK *link, uint8_t *buf);
// 1 when frames can leave by the link: a TUN or point-to-point device needs
// no MAC; TAP and raw Ethernet links need their gateway's MAC.
int Link_Can_Send(const QLN_LINK *link);

// Outer headers of a tunnel packet on a link (see packet/transport.h for the
// buffer convention).  len 0: returns 28 and writes nothing.  Otherwise writes
// the headers in front of the len payload bytes at b + 28 (link's
// local_address, conn_udp) and returns len + 28.
int Fill_UDP_Header(QLN_LINK *link, uint8_t *b, int len);
// len 0: returns 40 and writes nothing.  Otherwise writes the headers in front
// of the payload at b + 40 (conn_tcp, tcp_sid, tcp_did), returns len + 40 and
// advances tcp_sid by len (unless DISABLE_TCP_SEQ_INCREMENT and no SYN).
// Caller holds the main lock.  csum_partial: the TCP checksum field gets only
// the pseudo header's sum, for the device to complete; the segment must then
// be sent with QLN_LINK::write(..., 1).
int Fill_TCP_Header(QLN_LINK *link, uint8_t *b, int len, int flags, int csum_partial = 0);
// 1 when the link's device completes TCP checksums itself (a TUN uplink with
// the kernel's checksum offload), so that Fill_TCP_Header may leave them
// partial.
int Link_Csum_Offload(const QLN_LINK *link);
// Builds a TCP segment without payload (with MSS, window scale and SACK
// options for SYN and SYN+ACK) and sends it with link->write.  Nothing is sent
// when dst_addr is 0.  Addresses network order, ports host order.
void Send_TCP_Pkt(QLN_LINK *link, int flags, uint32_t src_addr, uint16_t src_port, uint32_t dst_addr, uint16_t dst_port,
                  uint32_t sid, uint32_t did);

extern QLN_LINK qln_links[MAX_LINKS];
extern int max_links;

// Send-time rings.  A stock of empty rings is kept filled by the control loop
// (Ring_Refill, without the main lock), so that the receive path takes one
// without a system call.
// Ring_Take: an empty ring from the stock, or a newly mapped one when the
// stock is empty; null when there is no memory.
uint32_t *Ring_Take();
// Ring_Put: back to the stock (emptied), or unmapped when the stock is full.
void Ring_Put(uint32_t *ring);
// Tops the stock up; returns the number of rings in it.
int Ring_Refill();
// Gives conn a ring when it has none; 1, or 0 when there is no memory.
int Connection_Take_Ring(QLN_CONNECTION *conn);
// Returns the rings of the link's connections (the link keeps its counters).
void Link_Release_Rings(QLN_LINK *link);
// Test hook: while set, every new ring "fails" as if memory were exhausted.
extern int RING_FAIL_FOR_TEST;
