// Data reception from clients: the entry from the uplink receive loop, the
// duplicate table shared by all clients, and the stand-alone acknowledgement.
#pragma once

#include <stdint.h>

#include "packet/ip_processing.h"
#include "packet/qln_link.h"
#include "runtime/definitions.h"

// One fingerprint per global sequence (mod MAX_DUP_CHECK); both sequence
// spaces and all clients share the table.  Under the main lock.
struct DUP_CHECK {
    uint64_t ts;    // us: when the slot was last filled
    uint32_t hash;  // XOR of the payload's whole little-endian 32-bit words
};
extern DUP_CHECK dup_check[MAX_DUP_CHECK];

// A tunnel packet for one of the server's tunnel ports, from the receive loop
// of uplink link_index (index into qln_links).  info: dissection of the frame;
// buf/len: the transport payload; total_len: length of the carrying IP
// packet.  Takes the main lock.
void Process_Incoming_Data(int link_index, IP_ETH_INFO *info, uint8_t *buf, int len, int total_len);

// 1 when the payload is new, 0 when the same payload came with the same global
// sequence within DUP_CHECK_TIMEOUT.  gs 0 is never a duplicate.
int Check_DUP(const uint8_t *buf, int len, uint64_t gs, uint64_t ct);

// The VLAN of a TAP client: with insert set, a tag of protocol id tpid (big
// endian) goes in after the two MAC addresses, the frame growing 4 bytes
// towards the front (4 writable bytes must precede it); in every case the
// client's vlan_id is written at offset 14.  A frame too short for either is
// left as it is.
void Tag_Client_Frame(uint8_t **frame, int *len, int vlan_id, int insert, uint16_t tpid);

// Sends one stand-alone QLN_CMD_DATA_ACK on link's connection of transport
// proto (6 or 17).  Control loop, main lock held.
void Send_Ack(QLN_LINK *link, int proto);

// The steps of Process_Incoming_Data, same arguments; main lock held.
void Process_Incoming_TCP(int link_index, IP_ETH_INFO *info, uint8_t *buf, int len, int total_len);
void Process_Incoming_UDP(int link_index, IP_ETH_INFO *info, uint8_t *buf, int len, int total_len);
void Process_Link_Data(int link_index, IP_ETH_INFO *info, uint8_t *buf, int len, int total_len);
void Process_CMD_Data(int link_index, IP_ETH_INFO *info, uint8_t *buf, int len, int total_len);
