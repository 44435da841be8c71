// Which packets a protected lossy link sends twice.  Used by both ends:
// braidhub downstream (DOWNSTREAM_PROTECT), braidpeer upstream (--protect).
//
// A link protected for its random loss (bonding/raid_adapt.h) could send
// every packet twice, but the second copies take half its capacity, which
// only pays where a loss costs more than that capacity:
//   - A flow that carries a small share of the client's traffic loses little
//     when it loses a packet: its sender halves a small window, and the other
//     flows take up the room.  With eight flows filling every link the copies
//     cost more goodput than the losses they save (8 to 13 points when every
//     packet went twice), so only packets of a flow with at least
//     PROTECT_FLOW_SHARE of the client's rate are sent twice.
//   - One parity block rebuilds one lost packet of its group, so the first
//     packet of a group a protected link takes needs no second copy: only a
//     second loss in the group (another of the link's packets) would be
//     beyond repair, and those are the ones sent twice.
#pragma once

#include <stdint.h>

#include "runtime/definitions.h"

// Least share of the client's sending rate (bytes/s, both faded alike) a
// flow carries for its packets on a protected link to be sent twice: one or
// two flows sharing the links are protected, three or more sharing them
// evenly are not.  Eight cubic flows share unevenly (and braidpeer's 32 flow
// threads may hold two of them), and at 0.3 some of them were sent twice all
// the time: 17 % of the lossy link's packets upstream, 6 points of goodput.
#define PROTECT_FLOW_SHARE 0.4f

// 1 when a flow sending flow bytes/s of the client's total bytes/s is
// protected (also while nothing is measured: a first packet counts as a
// flow of its own).
int Protect_Flow(float flow, float total);

// s: time constant of the rates Protect_Flow compares.  A transfer that
// follows another soon after finds the earlier one's rate still in the total:
// measured over a few seconds, a new flow that starts slowly took 1 to 2 s
// to reach its share, all of its slow start, and the losses of that time cut
// its window for the rest of the transfer.  Half a second is still many
// round trips of a flow's own swings.
#define PROTECT_RATE_FADE 0.5
// A rate in bytes/s, faded (exponentially, PROTECT_RATE_FADE) when it is read
// or added to: no periodic pass is needed, and rates faded to the same time
// add up.  ts 0: nothing counted yet.
struct PROTECT_RATE {
    float rate;
    uint64_t ts;
};
// Counts bytes sent at now.
void Protect_Rate_Add(PROTECT_RATE *r, int bytes, uint64_t now);
// The rate at now (a time before the last count reads as that count's).
float Protect_Rate_Now(const PROTECT_RATE *r, uint64_t now);

// Groups of the client's sending side, as gs / RAID_NUMBER + 1 (0: none).
// One record per client, not per link: with two protected links a group
// still has one packet only that relies on its block.
struct PROTECT_GROUP {
    uint64_t single;  // the group that has had its one single packet on a protected link
    uint64_t copied;  // the latest group with a packet sent twice
};

// Copies, 1 or 2, of a data packet with global sequence gs on a protected
// link.  in_group: the packet is part of its group's block (the sender's
// parity takes it; too long a packet is left out and is sent twice).
int Protect_Copies(PROTECT_GROUP *g, uint64_t gs, int in_group);
// Copies, 1 or 2, of the block of the group of gs on a protected link: twice
// when a packet of the group went twice.  A group of flows left single
// (Protect_Flow) rebuilds one loss as any other, and its block lost with a
// packet costs no more than two of its packets lost.
int Protect_Block_Copies(const PROTECT_GROUP *g, uint64_t gs);
