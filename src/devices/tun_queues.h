// TUN devices with several queues.  A device opened with IFF_MULTI_QUEUE has
// one descriptor per queue.  The kernel hands each packet it sends into the
// device to one queue, chosen by the packet's flow (and, for a flow we have
// written on a queue, that same queue), so one reader per queue reads in
// parallel and every flow keeps its order within its queue.  A packet may be
// written on any queue; we write a flow always on the same one, so that its
// packets stay in the order we made them (one write queue per descriptor,
// write_batch.h) while different flows are delivered by several threads at once.
//
// The table is filled at start-up, before any thread reads or writes the
// devices, and only read afterwards.  A descriptor that was never registered
// is a device of one queue: every call below then gives the descriptor itself.
#pragma once

#include <stdint.h>

#define MAX_TUN_QUEUES 16      // queues of one device
#define TUN_QUEUES_AUTO_MAX 4  // TUN_QUEUES 0: one queue per CPU, at most this many

// Makes fds[0 .. n-1] (n >= 1) the queues of the device whose first
// descriptor is fds[0].  Descriptors outside 0 .. TUN_QUEUE_MAX_FD - 1 are
// not registered (the device then counts as having one queue).
#define TUN_QUEUE_MAX_FD 4096
void Tun_Queues_Set(const int *fds, int n);
// Queues of the device whose first descriptor is fd0: 1 when not registered.
int Tun_Queues_Count(int fd0);
// Descriptor of queue q of that device; fd0 itself for queue 0, an
// unregistered device or q out of range.
int Tun_Queue_Fd(int fd0, int q);
// The first descriptor of the device that fd is a queue of; fd itself when it
// is not a registered queue.
int Tun_Queue_Primary(int fd);
// The queue descriptor that the IPv4 packet ip of len bytes is written on:
// chosen by its addresses and protocol, and also by its TCP or UDP ports when
// with_ports is set and the packet is no fragment.  fd0 for a device of one
// queue or a packet too short to tell.
int Tun_Queue_For_Packet(int fd0, const uint8_t *ip, int len, bool with_ports);
// The number of queues TUN_QUEUES asks for: the setting, with 0 meaning one
// per CPU the process may run on, up to TUN_QUEUES_AUTO_MAX, kept within 1 .. MAX_TUN_QUEUES.
int Tun_Queues_Wanted();
// Forgets every registration (tests).
void Tun_Queues_Reset_For_Test();
// Opens the ordinary driver's TUN device name with the queues TUN_QUEUES asks
// for, without offloads, and registers them; its first descriptor, or -1.
int Open_TUN_With_Queues(const char *name);
