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
// it; 1 % random loss is twice above.  Only loss that came while the link's
// queue was not full counts (PARITY_LOSS below).
#define PARITY_LOSS_RATIO 0.005f
// us: a standing queue (least round trip of an interval above the path's) of
// at least this much means the link's buffer is full or nearly so -- half of
// a usual 50 ms buffer, and above the queue the earliest-arrival choice keeps
// on a faster link to land with a slower one (about 15 ms at 30 against 60 ms).
#define PARITY_QUEUE_FULL 25000ULL
// us: loss reported this long after the queue was last seen full is still
// taken for its overflow: the report comes a round trip and a report interval
// after the loss, and the sender's backing off has drained the queue by then.
#define PARITY_FULL_RECENT 1000000ULL

// Per link, the sender's split of the loss its peer reports.  A sender that
// overruns a rate-limited link loses packets at the link's queue, and only
// while that queue is full; its congestion control repairs and answers that
// loss, and a parity block would only cost goodput.  Random loss comes
// whatever the queue holds, so loss that comes with the queue not full is
// taken for random loss, and only that calls for blocks.  Without a queue
// measure all loss counts as random, as it did before the split.
struct PARITY_LOSS {
    float last;        // the peer's loss measure at the previous look (lost bytes/s)
    float random;      // fading measure of the loss that came with the queue not full (lost bytes/s)
    uint64_t ts;       // us of the previous look, 0 = none
    uint64_t ts_full;  // us when the queue was last measured full, 0 = never
};

// us: a link's loss report is split into random loss and queue overflow
// this long after it came, or twice the link's least round trip when that is
// longer (the lag to twice the lag).  Senders whose slow starts end together
// (several flows, or one spread so that its packets land alike on every
// link) fill every link's queue within one round trip and overflow it; the
// report of that loss comes a round trip after it, which can be before the
// interval in which the queue was measured full is over (a long link's
// interval is its round trip), and read as random loss it kept parity blocks
// going for the 10 s hold and took the link's share for its loss.  By the lag
// the queue measure has caught up.
#define PARITY_LOSS_LAG 150000ULL

// The loss report of one link as it stood a lag before (Parity_Lagged_Drops).
struct PARITY_LAG {
    float old_v;      // the report taken at ts_old
    float new_v;      // the report taken at ts, to be given from a lag later
    uint64_t ts_old;  // us
    uint64_t ts;      // us, 0 = nothing taken yet
};

// The link's loss report (drops, lost bytes/s fading over fade seconds) as it
// stood a lag (PARITY_LOSS_LAG, or twice path_rtt, the link's least round
// trip in us, when longer) to twice that before now, faded since as the
// report itself fades: what the loss split (Parity_Loss_Look) is given.  The
// first look has nothing to lag behind and gives 0.
float Parity_Lagged_Drops(PARITY_LAG *g, float drops, uint64_t path_rtt, float fade, uint64_t now);

// A link sent more than this many times its estimated delivery rate is
// overrun: what it loses is its queue's overflow, whatever the queue measure
// says.  A short buffer (or one measured only now and then) overflows before
// its queue reads as full, and an offered load well above the link's rate
// (a UDP stream of 85 Mbit/s into 50) would otherwise read as random loss.
#define PARITY_OVERRUN 1.25f

// One look at a link at now: drops, the peer's loss measure (fading with a
// time constant of fade seconds); speed, bytes/s sent on it; rate, its
// estimated delivery rate (bytes/s, 0: not measured); qdelay, the link's
// queue measured at ts_qdelay (0: never measured).  The rise of drops beyond
// its fading since the previous look is new loss; it goes into random unless
// the queue was full within PARITY_FULL_RECENT (an overrun link counts as
// full now); random never exceeds drops.  Returns Parity_Random_Lossy afterwards.
int Parity_Loss_Look(PARITY_LOSS *pl, float drops, float speed, float rate, uint64_t qdelay, uint64_t ts_qdelay,
                     float fade, uint64_t now);
// 1 when the random part of a link's loss calls for parity (Parity_Link_Lossy
// of it against speed).
int Parity_Random_Lossy(const PARITY_LOSS *pl, float speed);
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

// us: the first groups of a transfer carry their blocks for at least this
// long of traffic (PARITY_MODE 1), as if loss had just been seen: those of
// a sender's first transfer, and of one that starts after a pause of more
// than PARITY_IDLE between groups.  Nothing is known of a link's loss
// before the peer reports it, a round trip and more after the first loss,
// and what little went on a link meanwhile (a download's acknowledgements
// all take the fastest link) shows nothing of it; by the time the report
// comes a transfer in slow start has sent hundreds of packets, and one loss
// among them that no block rebuilds ends its slow start at a small window,
// which a loss-based sender needs many seconds to grow back.  The cost is
// one packet in 16 for that time.
#define PARITY_START 2000000ULL
// For the decision of a group at now, before Parity_Block_Due: at a
// transfer's start (no group completed yet, ts_group 0, or none for more
// than PARITY_IDLE) the hold in *ts_loss is made to run at least
// PARITY_START more.
void Parity_Start(uint64_t *ts_loss, uint64_t ts_group, uint64_t now);

// Decision for a group completed at now.  lossy: some link of the client is
// lossy now (Parity_Link_Lossy).  *ts_loss holds the time loss was last seen
// (0: never), *ts_group when the previous group completed (0: none); both
// are updated.  Returns 1 when the group's block is to be sent.
int Parity_Block_Due(int mode, int lossy, uint64_t *ts_loss, uint64_t *ts_group, uint64_t now);
