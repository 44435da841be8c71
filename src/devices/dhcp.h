// DHCP on Ethernet-type uplinks: the server starts no exchange of its own; it
// follows the replies its uplinks deliver, answers an OFFER with a REQUEST and
// applies an ACK's address and router to the device's server links.
#pragma once

#include <stdint.h>

#include "packet/ip_processing.h"

#define DHCP_MAGIC_OFFSET 236
#define DHCP_OPTIONS_OFFSET 240
#define DHCP_OFFER 2
#define DHCP_ACK 5

// A UDP packet from port 67 to port 68 received on device tun_index: pi is
// its dissection (IP-relative offsets), buf_raw the frame of frame_len bytes.
// Malformed or foreign messages are ignored.
void Process_DHCP_Pkt(int tun_index, IP_ETH_INFO *pi, uint8_t *buf_raw, int frame_len);

// Writes a DHCP REQUEST (not padded) at buf for the 64-bit MAC value MAC,
// transaction id tid (as received), server identifier dhcp_server and
// requested address requested_ip (network order; 0 leaves the option out).
// Returns its length, 249 to 261 bytes.
int Fill_DHCP_Request(uint64_t MAC, uint8_t *buf, uint32_t tid, uint32_t dhcp_server, uint32_t requested_ip);

// Applies an acknowledged lease to the server links of device tun_index that
// are not of type TUN: local_address and tap_gw_addr, and CHECK_CONN += 1 each.
void Apply_DHCP_Request(int tun_index, uint32_t my_ip_addr, uint32_t router_ip);
