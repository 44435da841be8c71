// Data reception from clients: the entry from the uplink receive loop and the
// stand-alone acknowledgement.
#pragma once

#include <stdint.h>

#include "devices/qln_link.h"
#include "packet/ip_processing.h"
#include "runtime/definitions.h"

// A tunnel packet for one of the server's tunnel ports, from the receive loop
// of uplink link_index (index into qln_links).  info: dissection of the frame;
// buf/len: the transport payload; total_len: length of the carrying IP
// packet.  Takes the main lock.
void Process_Incoming_Data(int link_index, IP_ETH_INFO *info, uint8_t *buf, int len, int total_len);

// Calls out of data reception into policy, filled by the composition root.
struct DATA_RECV_CALLS {
    // Counts one delivered packet of len bytes for address addr in the
    // per-address records (policy: Count_IP_Traffic).  Only while
    // DNS_STAT_FNAME is set.
    void (*count_ip)(uint32_t addr, int len, char type, char direction, uint64_t ts);
};
extern DATA_RECV_CALLS data_recv_calls;

// Sends one stand-alone QLN_CMD_DATA_ACK on link's connection of transport
// proto (6 or 17).  Control loop, main lock held.
void Send_Ack(QLN_LINK *link, int proto);

// The steps of Process_Incoming_Data, same arguments; main lock held.
void Process_Incoming_TCP(int link_index, IP_ETH_INFO *info, uint8_t *buf, int len, int total_len);
void Process_Incoming_UDP(int link_index, IP_ETH_INFO *info, uint8_t *buf, int len, int total_len);
void Process_Link_Data(int link_index, IP_ETH_INFO *info, uint8_t *buf, int len, int total_len);
void Process_CMD_Data(int link_index, IP_ETH_INFO *info, uint8_t *buf, int len, int total_len);
