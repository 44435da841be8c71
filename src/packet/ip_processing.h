// Packet dissection and checksums: the IP_ETH_INFO summary record, the three
// dissectors (bare IPv4, Ethernet frame with frame-relative offsets, Ethernet
// frame with IP-relative offsets), IPv4/TCP checksums, the TCP option walker
// used for MSS clamping and the raw packet socket receive helpers.
//
// Nothing here allocates or locks; every function works on a buffer and a
// record owned by the caller and never touches a byte beyond the length given.
#pragma once

#include <linux/if_ether.h>  // EtherTypes: ETH_P_IP, ETH_P_ARP, ETH_P_IPV6, ETH_P_8021Q, ETH_P_8021AD
#include <stdint.h>
#include <string.h>

// MAC value (see IP_ETH_INFO) of FF:FF:FF:FF:FF:FF.
#define MAC_VALUE_BROADCAST 0xFFFFFFFFFFFFULL

// Well-known UDP ports the data path looks at.
#define DNS_PORT 53
#define DHCP_SERVER_PORT 67
#define DHCP_CLIENT_PORT 68

// Summary of one frame or packet.  Addresses are in network order exactly as
// copied from the packet; ports, window, sequence numbers in host order; MAC
// addresses as a 64-bit value whose first six bytes in memory are the address
// in wire order (the two last bytes are 0).
struct IP_ETH_INFO {
    int32_t eth_proto;     // EtherType after any VLAN tags; 0 for a bare IP packet
    int32_t ip_proto;      // IPv4 protocol; for ARP the low byte of the opcode
    uint64_t src;          // source MAC
    uint64_t dst;          // destination MAC
    uint32_t src_addr;     // network order; ARP: sender protocol address
    uint32_t dst_addr;     // network order; ARP: target protocol address
    uint16_t src_port;     // host order; ICMP: the echo sequence number
    uint16_t dst_port;     // host order; ICMP: the echo sequence number
    uint16_t id;           // IPv4 identification as carried (network order)
    int32_t fragm_offset;  // bytes
    int32_t len;           // payload length (meaning depends on the dissector)
    int32_t win_size;
    int32_t max_segm_len;  // MSS option as received; -1 when absent
    int32_t scale_factor;  // never set
    uint8_t ack, rst, syn, fin, psh;
    uint8_t fragm;                                      // 0 whole, 1 fragment with MF set, 2 last fragment
    uint8_t df;                                         // 0x40 when DF is set
    uint16_t ip_crc;                                    // header checksum as carried
    uint16_t ip_calc_crc, tcp_chksum, tcp_calc_chksum;  // never set
    uint32_t sid;                                       // TCP sequence number
    uint32_t did;                                       // TCP acknowledgement number
    int32_t offset;                                     // payload offset inside the dissected buffer
    int32_t vlan_a;                                     // outer VLAN tag control word, 0 when untagged
    int32_t vlan_b;                                     // inner VLAN tag control word of a double-tagged frame
    int32_t eth_offset;                                 // link header length: 14, 18, 22; 0 for bare IP

    IP_ETH_INFO() { clear(); }
    void clear() { memset(static_cast<void *>(this), 0, sizeof(*this)); }
    // Same datagram: what identifies the fragments of one IPv4 datagram.
    bool operator==(const IP_ETH_INFO &o) const {
        return src_addr == o.src_addr && dst_addr == o.dst_addr && src == o.src && dst == o.dst && id == o.id &&
               eth_proto == o.eth_proto && ip_proto == o.ip_proto && vlan_a == o.vlan_a && vlan_b == o.vlan_b;
    }
    bool operator!=(const IP_ETH_INFO &o) const { return !(*this == o); }
};

// Big-endian reads from any alignment.
uint16_t get_u16_net(const uint8_t *bytes);
uint32_t get_u32_net(const uint8_t *bytes);

// Big-endian writes to any alignment (the low 16 or 32 bits of v).
static inline void put_u16_net(uint8_t *p, uint32_t v) {
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
}
static inline void put_u32_net(uint8_t *p, uint32_t v) {
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

// One's complement sum (RFC 1071) of the n bytes at p taken as 16-bit words
// in the host's byte order, a last odd byte being the first byte of a word
// padded with zero; not folded.  The sum of network-order words is its fold
// (Ones_Fold), byte-swapped on a little-endian host.  Nothing is read beyond
// the n bytes.
uint64_t Ones_Sum_Native(const uint8_t *p, int n);
// Folds a one's complement sum to 16 bits (end-around carries).
uint16_t Ones_Fold(uint64_t sum);
// 0 keeps Ones_Sum_Native to the loop that every host has; 1, as at the
// start, lets it take a wider one where the processor has it (tests: both
// give the same sums).
void Ones_Sum_Allow_Wide_For_Test(int allow);

// IPv4 header checksum of the header at buf (IHL*4 bytes), in network order:
// store it into bytes 10-11 as returned.  The caller guarantees IHL*4 bytes.
uint16_t calc_ip_crc(const uint8_t *buf);
// TCP checksum of the segment behind the IPv4 header at buf, in network order
// for bytes 16-17 of the TCP header.  The segment length comes from the IP
// header (total length - IHL*4); len is not used.  The caller guarantees that
// the total length is present and covers the TCP header.
uint16_t calc_tcp_crc(const uint8_t *buf, int len);

// Value of TCP option kind opt among the len option bytes, or -1.
int32_t get_tcp_option(const uint8_t *options, int len, int opt);
// Clamps option kind opt into [min_data, max_data] in place.  Returns the old
// value (& 0x7fffffff) when it rewrote it, else -1 and nothing changes.
int32_t upd_tcp_option(uint8_t *options, int len, int opt, uint32_t max_data, uint32_t min_data);

// Dissectors.  Result: 0 not usable IPv4 (also ARP, see eth_proto), 256 IPv4
// not dissected further (fragment, other protocol), else the IP protocol.
// MSS > 0 clamps the MSS option of a TCP segment to MSS & 0xfff8 (for
// process_eth_pkt: that minus the link header) and fixes both checksums.
int32_t process_ip_pkt(uint8_t *buf, int l, IP_ETH_INFO *pi, int MSS);
// Offsets relative to the frame start.
int32_t process_eth_pkt(uint8_t *buf, int l, IP_ETH_INFO *pi, int MSS);
// Offsets relative to the IP header, which starts eth_offset bytes in.
int32_t process_eth_pkt_ext(uint8_t *buf, int l, IP_ETH_INFO *pi, int MSS);

// The VLAN of a TAP client: with insert set, a tag of protocol id tpid (big
// endian) goes in after the two MAC addresses, the frame growing 4 bytes
// towards the front (4 writable bytes must precede it); in every case the
// client's vlan_id is written at offset 14.  A frame too short for either is
// left as it is.
void Tag_Client_Frame(uint8_t **frame, int *len, int vlan_id, int insert, uint16_t tpid);
