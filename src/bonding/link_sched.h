// Delay- and rate-aware link choice: each packet goes to the link where it is
// expected to arrive first without overrunning that link.
//
// Per link the sender keeps a LINK_SCHED estimate, fed from what the peer
// acknowledges: the least round trip of a window (the path without a queue),
// a smoothed round trip, and a delivery rate measured from acknowledged bytes
// over intervals of at least SCHED_RATE_INTERVAL.  A link counts as
// backlogged in an interval when even its least round trip of the interval
// stands more than SCHED_BACKLOG_MIN (or a quarter of the path's round trip)
// above the path's and at least the estimate's worth of a round trip is in
// flight (a link given little cannot hold a queue, whatever a sample says;
// the delivery's worth when the link lost packets in the interval, see
// Sched_Acked): then the delivery rate is its capacity, and
// the estimate follows it down (by at most SCHED_RATE_FALL per interval) or up.
// The delivery counts only what arrived: an acknowledged position passes over
// the bytes the peer found missing (a link overrun drops them at its queue),
// and the peer's loss report gives them back (`drops`, see Sched_Acked).  (The least of the interval, not an
// average: a peer may hold an acknowledgement back for a while, which lengthens some samples but never shortens one.)
// Without a backlog the link delivered all it was given, so the estimate can
// only rise; when it carried about its whole estimate, it is raised beyond
// the delivery (SCHED_RATE_PROBE), so that a link is probed upward until a
// backlog shows its capacity.  An estimate too low corrects itself: the link is offered data
// until its modelled queue matches the others', which is more than the
// estimate lets through, and the next interval measures more.  Until a
// backlog has shown a link's capacity (`measured`), its estimate grows by at
// most SCHED_START_GAIN per interval, and the first backlog takes the
// delivery at once.
//
// The expected arrival of a packet of n bytes on a link is
//   path / 2 + queue + n / rate,  queue = max(0, in_flight / rate - path)
// with path its least round trip and in_flight the bytes sent and not yet
// acknowledged on its connections; the queue is never taken below the one
// the last interval measured (an estimate too high would otherwise overrun
// the link).  A link whose queue already exceeds
// SCHED_MAX_QUEUE is passed over while another is below it; while a
// transfer starts up, the slowest link, as long as no backlog has shown its
// capacity, takes what every link's model calls too much (see Sched_Pick).  For bulk
// packets a lossy link's rate is taken lower, as in the proportional spread
// (SCHED_LOSS_WEIGHT), so that it queues sooner and takes less, and of the
// links landing by the floor a lossy one (random loss of at least
// PARITY_LOSS_RATIO of its bytes) comes after the clean ones.  Bulk packets
// are not sent to arrive earlier than the slowest usable link's one-way delay
// (Sched_Floor).  Short packets take the link of least delay (path / 2 +
// queue) without that limit or floor.
//
// A link whose acknowledgements stop for max(3 round trips, SCHED_SILENCE_MIN)
// while data is outstanding is silent: it is not chosen, but it is not retired
// either -- the next acknowledgement or ping answer that comes makes it
// usable again.
//
// The same record serves the server (per client link, downstream) and
// braidpeer (per link, upstream).  Times are microseconds of microtime(),
// rates bytes per second.  No locking of its own: the owner's lock.
#pragma once

#include <stdint.h>

#include "devices/qln_link.h"

#define SCHED_RATE_INTERVAL 50000  // us: shortest delivery-rate interval
#define SCHED_RATE_INIT 125000.0f  // bytes/s assumed before anything was measured (1 Mbit/s)
#define SCHED_RATE_FALL 0.85f      // a backlogged link's estimate falls at most to this share per interval
#define SCHED_PROBE_SHARE 0.9f     // share of its estimate a link without a queue delivered that raises it ...
#define SCHED_RATE_PROBE 1.125f    // ... to this many times its delivery
#define SCHED_BACKLOG_MIN 15000    // us: round trip above the least that means a standing queue
#define SCHED_MAX_QUEUE 50000      // us: queue beyond which a link is passed over
#define SCHED_FLOOR_MAX 200000     // us: most the arrival floor lies beyond the fastest link's one-way delay
#define SCHED_FLOOR_SLACK 2000     // us: least margin (else an eighth of the floor) counted as arriving by it
#define SCHED_SILENCE_MIN 300000   // us: least silence that stops a link's use
#define SCHED_RTT_WINDOW 5000000   // us: the least round trip is kept over two such windows
#define SCHED_PROBE_GAIN 1.25f     // share of a link without a standing queue, relative to its estimate
#define SCHED_SPREAD_SLACK 0.02    // s of service a link may lag the others (proportional spread)
#define SCHED_LOSS_WEIGHT 25.0f    // share of the rate taken per share of bytes missing (bulk packets)
#define SCHED_START_GAIN 2.0f      // most an estimate grows per interval before a backlog showed the capacity
#define SCHED_FULL_QUEUE 25000     // us: standing queue that with loss means a full buffer (half a usual one)

struct LINK_SCHED {
    float rate;              // bytes/s, 0 = not yet measured
    uint64_t min_rtt;        // us: least round trip of the current window, 0 = none
    uint64_t min_rtt_prev;   // us: least of the previous window, 0 = none
    uint64_t ts_rtt_window;  // us: start of the current window
    uint64_t srtt;           // us: smoothed round trip, 0 = none
    uint64_t acked;          // bytes acknowledged on the link so far
    uint64_t ts_sample;      // us: start of the delivery-rate interval, 0 = none
    uint64_t acked_sample;   // acked at that start
    uint64_t rtt_interval;   // us: least round trip seen in the interval, 0 = none
    uint64_t qdelay;         // us: queueing delay the last interval with round trips measured
    uint64_t ts_qdelay;      // us: when it was measured
    uint64_t ts_unacked;     // us: since when sent data waits for an acknowledgement, 0 = nothing waits
    uint64_t ts_back;        // us: when acknowledgements last came back to a silent link, 0 = never
    int backlogged;          // the last interval found a standing queue
    int measured;            // a backlog has shown the link's capacity at least once
    double vtime;            // s: service given, bytes / weight summed (proportional spread)
    float loss;              // share of the bytes sent that the peer reports lost at random (0..1), set by the owner
    float drops;             // the peer's latest loss report for the link (bytes/s, faded), set by the owner
    float drops_sample;      // that report at the start of the delivery-rate interval
};

// What the chooser needs to know of one link besides its estimate.
struct SCHED_LINK_VIEW {
    int usable;          // a connection can carry data
    uint64_t in_flight;  // bytes sent and not yet acknowledged (both connections)
    uint64_t ping_time;  // us: latest round trip known otherwise (pings), 0 = none
    uint64_t held = 0;   // bytes held by the sender, to go out on the link ahead of a new bulk packet
    uint64_t hold = 0;   // us a new bulk packet is held before it leaves on the link, 0 = none
};

// A data packet of `bytes` went out on the link at ct.
void Sched_Sent(LINK_SCHED *s, int bytes, uint64_t ct);
// The peer's acknowledgement moved `advanced` bytes further (0 when it did
// not move); `covered`: it reaches the latest data sent, nothing waits any
// more; rtt: a round trip measured with it, 0 for none; in_flight: bytes sent
// and still unacknowledged on the link.  echoed: the round trip is that of
// our own time stamp sent back (a ping's answer), which cannot be matched to
// the wrong send time; one read from an acknowledged byte position can, and
// is ignored when under half the path's least round trip.
void Sched_Acked(LINK_SCHED *s, uint64_t advanced, int covered, uint64_t rtt, uint64_t in_flight, uint64_t ct,
                 int echoed = 0);

// Least round trip of the path (us), or the fallback when none was measured.
uint64_t Sched_Path_Rtt(const LINK_SCHED *s, uint64_t fallback);
// Estimated delivery capacity, SCHED_RATE_INIT until measured.
float Sched_Rate(const LINK_SCHED *s);
// Data waits on the link and no acknowledgement came for max(3 round trips,
// SCHED_SILENCE_MIN).
int Sched_Silent(const LINK_SCHED *s, uint64_t ct);
// us until a packet of `bytes` sent now would arrive over the link.
uint64_t Sched_Arrival(const LINK_SCHED *s, const SCHED_LINK_VIEW *v, int bytes, uint64_t ct);

// Arrival floor of bulk packets (us after sending): the one-way delay (half
// the least round trip) of the slowest link that can be chosen, but at most
// SCHED_FLOOR_MAX beyond the fastest one's.  A bulk packet that would arrive
// before it goes to the link that arrives latest by then: a flow spread over
// links of unequal delay is delivered in order, so it meets the slowest
// link's delay anyway once it needs that link; taking it from the start, and
// whenever little is in flight, keeps every round trip the flow sees alike.
// A congestion control that sizes its window from the least round trip it
// ever saw (BBR) would otherwise learn the fastest link's, and its window
// then could not fill the slower links.  The faster links are filled when the
// slower ones queue, up to their arrival at the floor.
uint64_t Sched_Floor(const LINK_SCHED *s, const SCHED_LINK_VIEW *v, int n, const int *exclusion, uint64_t ct);

// Hold for bulk packets on each link when they are to arrive together with
// the slowest link's: the floor less the link's own one-way delay (0 for the
// slowest).  Writes hold[i] for each of the n links.
void Sched_Holds(const LINK_SCHED *s, const SCHED_LINK_VIEW *v, int n, const int *exclusion, uint64_t ct,
                 uint64_t *hold);

// The link for a packet of `bytes` among n links (views and estimates indexed
// alike), skipping silent and unusable links and those in `exclusion` (up to
// n indices ending at the first negative one; may be null): the earliest
// arrival not before Sched_Floor, among the links within SCHED_MAX_QUEUE
// first; past it, bulk packets go to the slowest link while it starts up (no
// backlog has shown its capacity, no queue beyond SCHED_MAX_QUEUE measured on
// it), else to any link.  short_pkt: take the least-delay link, no
// floor.  A link's hold (bulk packets only) counts as delay, and the bytes
// held for it as queue, less what drains while the packet waits.  Returns the
// index or -1.
int Sched_Pick(const LINK_SCHED *s, const SCHED_LINK_VIEW *v, int n, int bytes, int short_pkt, const int *exclusion,
               uint64_t ct);

// The same for one QLN_LINK (both its connections): covered when each
// connection's acknowledgement reaches the start of its latest data packet.
void Sched_Link_Acked(LINK_SCHED *s, QLN_LINK *link, uint64_t advanced, uint64_t rtt, uint64_t ct, int echoed = 0);
// Bytes sent on the link's connections and not yet acknowledged.
uint64_t Sched_Link_In_Flight(QLN_LINK *link);

// Proportional spread (DOWNSTREAM_SCHEDULER 2) for packets of a bulk flow:
// each link takes a share of the bytes in proportion to its estimated rate,
// raised by SCHED_PROBE_GAIN while it shows no standing queue (so that an
// estimate too low grows) and lowered on a lossy link (by SCHED_LOSS_WEIGHT
// times its loss share, to a tenth at most: every loss a flow meets there
// either waits for a rebuild or slows the flow down), skipping silent, unusable and excluded links and,
// while another is below it, a link whose queue exceeds SCHED_MAX_QUEUE.
// A flow's packets then mostly meet the round trip of the slowest link in
// use; but whenever little is in flight (the handshake, a pause) a packet on
// the fastest link is delivered at once, and a congestion control that sizes
// its window from the least round trip it ever saw learns the fastest
// link's (Sched_Floor is the earliest-arrival choice's answer to that).
// Returns the index or -1; the share is counted by Sched_Sent.
int Sched_Pick_Spread(LINK_SCHED *s, const SCHED_LINK_VIEW *v, int n, const int *exclusion, uint64_t ct);
