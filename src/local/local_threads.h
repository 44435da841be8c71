// Readers of the server's local TUN and TAP devices: loop traffic is dropped,
// the TUN path may send a packet out through an uplink by the IP and domain
// rules, fragments are reassembled, SYN segments get their MSS clamped,
// oversized packets are split into IP fragments (or dropped when they forbid
// it), and every result goes to downstream dispatch.
//
// Locking: nothing here holds the main lock while reading or dissecting;
// dispatch and fragment reassembly take it themselves.  Several TUN readers
// (one per queue) may run the per-packet steps at once; what they share
// (rules, translations, per-address records, counters) has its own lock or
// is atomic.
#pragma once

#include <stdint.h>

#include "devices/qln_link.h"
#include "packet/ip_processing.h"

#define LOCAL_BUF_SIZE 66560  // bytes of each of a thread's two buffers
#define LOCAL_HEADROOM 1024   // room in front of every packet for the headers dispatch builds
#define LOCAL_READ_MAX 65535  // longest device read
// Beyond LOCAL_BUF_SIZE: reassembly rebuilds a datagram of up to 65500 payload
// bytes behind a link header of up to 22 bytes and its 20-byte IP header,
// which is a few bytes more than the read area holds.
#define LOCAL_BUF_SLACK 64

// 1 when the packet may be forwarded, 0 when it is the server's own tunnel
// traffic: TCP or UDP from one of its uplink addresses and ports, or to the
// peer of one of its uplinks' connections.
int Check_Loop(IP_ETH_INFO *info);
// 1 when an uplink i < max_links whose bit is set in link_mask answered a
// probe (icmp_last_ping_recv) no more than PING_TIMEOUT ago.
int Check_Links_Availability(int link_mask);

// The group of a rule result that applies (groups: MAX_IP_RULES_GROUPS groups
// of 8 entries): the first one that names DIRECTION_TUN or DIRECTION_DROP, or
// whose uplinks (any uplink for DIRECTION_NAT) include one that answers
// probes.  Its mask of uplinks, or that negative direction; DIRECTION_NONE
// when no group applies.
int Choose_Rule_Group(const int8_t *groups);

// Adds one sent packet of len bytes to a server uplink's upload_speed and
// upload_requested_speed (len / DROPS_FADE).  The TUN thread, the NAT thread
// and others add to these counters without a common lock, so each addition is
// an atomic compare-and-swap on the float: concurrent additions are never lost.
void Uplink_Count_Upload(QLN_LINK *link, int len);

// The per-packet work of the two threads.  buf holds len bytes read from the
// device at LOCAL_HEADROOM into a buffer of LOCAL_BUF_SIZE + LOCAL_BUF_SLACK;
// buf_frag is the same position in the thread's second buffer, where split
// fragments are built; info is the thread's dissection record.
void Process_TUN_Packet(uint8_t *buf, int len, uint8_t *buf_frag, IP_ETH_INFO *info);
void Process_TAP_Frame(uint8_t *buf, int len, uint8_t *buf_frag, IP_ETH_INFO *info);
// A read of the TUN device with a virtio-net header (tun_vnet.h): the header
// lies in the VNET_HDR_LEN bytes in front of buf, the len bytes behind it
// (len < 0: a read shorter than the header).  A packet whose checksum the
// kernel left to us gets it completed; a large segment is split into
// buf_seg (the same position in a third buffer), segment by segment; each
// packet then takes the path of Process_TUN_Packet.  A header that does not
// fit its packet drops the read as DROP_BAD_VNET_HDR.
void Process_TUN_Read_Vnet(uint8_t *buf, int len, uint8_t *buf_seg, uint8_t *buf_frag, IP_ETH_INFO *info);

// Where the two threads hand their packets (Process_Packet by default), so
// tests can watch exactly what would be dispatched.
extern int (*local_dispatch)(uint8_t *buf, int len, IP_ETH_INFO *info, int n_client_exclude);

// Thread bodies, started by the composition root.  They end
// only by ending the process when their device fails.  Thread_Main_TUN's p
// carries the queue it reads (tun_queues.h): one thread per queue of the TUN
// device, each with its own buffers; only queue 0's says it started on
// standard output.
void *Thread_Main_TUN(void *p);
void *Thread_Main_TAP(void *p);

// Answers the local TUN device holds right after the calling thread's
// deliveries: the packets the kernel made while the thread wrote into the
// device (an echo reply, a TCP acknowledgement from a local socket).  Queues
// the thread wrote to since it last called (write_tap) are read without
// blocking, at most WRITE_BATCH_BURST packets each, and handled as their
// reader thread would, so the answer leaves without waking that thread and
// waiting for it.  A queue whose reader is busy, or not yet started, is left
// to it.  Call outside the main lock, after the thread's writes have left
// (Write_Batch_Flush); the answers' own writes are flushed before each
// queue's turn is let go.  Returns the packets handled.
int Local_TUN_Take_Answers();
