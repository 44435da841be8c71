// When the sender of a parity group sends its block.  PARITY_MODE 0 (the
// default): after every group of 15 sequenced packets.  PARITY_MODE 1: only
// while the loss measured on the receiving side of the client's links lately
// calls for it; the block of a group completed without such loss is left out.
// Either way the group keeps its 16 numbers (the block's number is used even
// when the block is not sent), so the numbering on the wire is the same and a
// group without its block is simply one that cannot be rebuilt.
//
// Used by both ends: braidhub for what it sends to a client (the loss the
// client reports per link), braidpeer for what it sends upstream (the loss
// the server reports per link).
#pragma once

#include <stdint.h>

#define PARITY_EVERY_GROUP 0
#define PARITY_ADAPTIVE 1

// A link counts as lossy while its loss measure (lost bytes per second, as
// the byte gaps fade) is at least this share of the bytes per second sent on
// it.  Queue overflow under congestion stays far below (at most about 0.25 %
// on rate-limited links), 1 % random loss is twice above.
#define PARITY_LOSS_RATIO 0.005f
// us: blocks keep going out this long after loss was last seen.  A link that
// lost packets lately is likely to lose more, and the first losses after the
// blocks stopped would have no protection.
#define PARITY_LOSS_HOLD 10000000ULL

// PARITY_MODE 1, the earliest-arrival link choice: most packets of one
// parity group (its 16 numbers, block included) a lossy link takes, its
// share of the client's rate (rate / total, bytes per second) rounded up,
// at least 1.  A group rebuilds one lost packet only, so a lossy link that
// carries a whole group in a run loses two of them far more often than one
// whose packets are spread over the groups; the share keeps its load.
// RAID_NUMBER (no bound) while the rates are not known.
int Parity_Group_Cap(float rate, float total);

// 1 when one link's measures call for parity: drops (lost bytes per second,
// negative read as none) against speed (bytes per second sent on the link).
int Parity_Link_Lossy(float drops, float speed);

// us: a pause between two completed groups longer than this is time without
// traffic, and the part beyond it does not wear the hold down.  Nothing says
// a link stopped losing packets while it carried none; a transfer that
// starts after a pause would otherwise meet the link's loss unprotected
// until the loss is measured again, just as its sender's window grows fast.
#define PARITY_IDLE 1000000ULL

// Decision for a group completed at now.  lossy: some link of the client is
// lossy now (Parity_Link_Lossy).  *ts_loss holds the time loss was last seen
// (0: never), *ts_group when the previous group completed (0: none); both
// are updated.  Returns 1 when the group's block is to be sent.
int Parity_Block_Due(int mode, int lossy, uint64_t *ts_loss, uint64_t *ts_group, uint64_t now);
