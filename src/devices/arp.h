// ARP on Ethernet-type uplinks: gateway MACs learnt from the replies seen on
// the segment, and replies to requests for the server links' addresses.  The
// server sends no request of its own.
#pragma once

#include <stdint.h>

#include "packet/ip_processing.h"

#define ARP_BODY_LEN 28   // Ethernet/IPv4 body
#define ARP_REPLY_LEN 42  // Ethernet header + body, untagged

// An ARP frame (EtherType 0x0806) of frame_len bytes received on device
// tun_index; pi is its dissection.  Frames too short for their body, or not
// for Ethernet/IPv4, are ignored.
void Process_ARP_Pkt(int tun_index, IP_ETH_INFO *pi, uint8_t *buf, int frame_len);
