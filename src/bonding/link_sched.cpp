// Per-link delivery estimates from acknowledgements, and the earliest-arrival
// choice of a link.
#include "bonding/link_sched.h"

#include <stddef.h>

#include "bonding/raid_adapt.h"
#include "config/settings.h"

// Share of its rate a link is given for its loss: every loss a flow meets
// there either waits for a rebuild or slows the flow down.
static double loss_factor(const LINK_SCHED *s) {
    double k = 1.0 - (double)SCHED_LOSS_WEIGHT * (s->loss > 0 ? (double)s->loss : 0.0);
    return k < 0.1 ? 0.1 : k;
}

static double spread_weight(const LINK_SCHED *s) {
    return (double)Sched_Rate(s) * (s->backlogged ? 1.0 : (double)SCHED_PROBE_GAIN) * loss_factor(s);
}

void Sched_Sent(LINK_SCHED *s, int bytes, uint64_t ct) {
    if (!s->ts_unacked) s->ts_unacked = ct;
    if (bytes > 0) s->vtime += bytes / spread_weight(s);
}

uint64_t Sched_Path_Rtt(const LINK_SCHED *s, uint64_t fallback) {
    uint64_t r = s->min_rtt;
    if (s->min_rtt_prev && (!r || s->min_rtt_prev < r)) r = s->min_rtt_prev;
    return r ? r : fallback;
}

float Sched_Rate(const LINK_SCHED *s) { return s->rate > 0 ? s->rate : SCHED_RATE_INIT; }

void Sched_Acked(LINK_SCHED *s, uint64_t advanced, int covered, uint64_t rtt, uint64_t in_flight, uint64_t ct,
                 int echoed) {
    if ((advanced || covered) && Sched_Silent(s, ct)) s->ts_back = ct;
    if (advanced) {
        s->acked += advanced;
        // Acknowledgements are coming: whatever still waits is timed afresh.
        s->ts_unacked = covered ? 0 : ct;
    } else if (covered) {
        s->ts_unacked = 0;
    }
    // A round trip under half the path's least is no round trip of this
    // path: an acknowledgement matched to the wrong send time.  An echoed
    // time stamp is always taken: else a first round trip read too long (an
    // answer held back at the far end) would turn every true one away.
    const uint64_t known = Sched_Path_Rtt(s, s->srtt);
    if (rtt && known && rtt < known / 2 && !echoed) rtt = 0;
    if (rtt) {
        if (!s->ts_rtt_window || ct - s->ts_rtt_window > SCHED_RTT_WINDOW) {
            s->min_rtt_prev = s->min_rtt;
            s->min_rtt = rtt;
            s->ts_rtt_window = ct;
        } else if (!s->min_rtt || rtt < s->min_rtt) {
            s->min_rtt = rtt;
        }
        s->srtt = s->srtt ? (7 * s->srtt + rtt) / 8 : rtt;
        if (!s->rtt_interval || rtt < s->rtt_interval) s->rtt_interval = rtt;
    }

    if (!s->ts_sample || ct < s->ts_sample) {
        s->ts_sample = ct;
        s->acked_sample = s->acked;
        s->drops_sample = s->drops;
        return;
    }
    const uint64_t path = Sched_Path_Rtt(s, 0);
    const uint64_t span = path > SCHED_RATE_INTERVAL ? path : SCHED_RATE_INTERVAL;
    const uint64_t elapsed = ct - s->ts_sample;
    if (elapsed < span) return;
    // Bytes the acknowledgements passed over because they never arrived: the
    // peer's loss report rises by 1 / DROPS_FADE for each missing byte and
    // decays over DROPS_FADE seconds.  Without them, a link overrun (its queue
    // dropping what it cannot carry) would read as delivering all it was sent,
    // and its estimate would grow with every burst that overran it.
    double acked = (double)(s->acked - s->acked_sample);
    double lost = 0;
    if (DROPS_FADE > 0 && s->drops > 0) {
        const double dt = (double)elapsed / 1e6;
        const double kept = dt < DROPS_FADE ? 1.0 - dt / DROPS_FADE : 0.0;
        lost = ((double)s->drops - (double)s->drops_sample * kept) * DROPS_FADE;
        if (lost > acked) lost = acked;
        if (lost > 0) acked -= lost;
    }
    s->drops_sample = s->drops;
    const float delivered = (float)(acked * 1e6 / (double)elapsed);
    const uint64_t threshold = path / 4 > SCHED_BACKLOG_MIN ? path / 4 : SCHED_BACKLOG_MIN;
    if (s->rtt_interval) {
        s->qdelay = s->rtt_interval > path ? s->rtt_interval - path : 0;
        s->ts_qdelay = ct;
    }
    // A link given little holds no queue: a standing one needs the link's
    // round trip's worth in flight.  That worth is the estimate's, or, when the
    // link lost packets in the interval (its queue overflowed at some point),
    // the delivery's: an estimate above what the link carries asks for more
    // in flight than the link holds before it drops, and would never see a
    // backlog to correct it.  On a long path that is easily reached: an
    // acknowledged position that passed over lost bytes before their report
    // came reads as delivery, each such interval probed the estimate up, and
    // a 50 Mbit/s link at 150 ms settled near 64 Mbit/s, its queue always
    // fuller than modelled.  Only once a backlog has shown the capacity, and
    // with the queue near full (SCHED_FULL_QUEUE): the loss may be random, and
    // a link given little while it starts up, its round trips held back for
    // a moment, would take that little for its capacity (a lossy 30 Mbit/s
    // link fell to 4 Mbit/s so and stayed there).
    double worth = (double)Sched_Rate(s) * (double)path / 1e6;
    const bool full = s->rtt_interval > path + SCHED_FULL_QUEUE;
    if (lost > 0 && s->measured && full && (double)delivered * (double)path / 1e6 < worth)
        worth = (double)delivered * (double)path / 1e6;
    const bool backlogged = path && s->rtt_interval > path + threshold && (double)in_flight >= worth;
    if (backlogged) {
        // A standing queue: the link delivered what it can.  The first one
        // ends the start-up, whose estimate grew by SCHED_START_GAIN per
        // interval and may lie well beyond the link: it falls to the delivery
        // at once, as far as the interval before showed the link carries.
        float floor = s->measured ? s->rate * SCHED_RATE_FALL : s->rate * SCHED_PROBE_SHARE / SCHED_START_GAIN;
        // Never below the starting figure: a link given nothing delivers
        // nothing, and an estimate that fell to nothing would never be offered
        // data again to show what it can do.
        if (floor < SCHED_RATE_INIT) floor = SCHED_RATE_INIT;
        s->rate = delivered > floor ? delivered : floor;
    } else {
        // It delivered all it was given: at least that much, and never less
        // than the starting assumption until a backlog shows the real figure.
        // A link that carried about its whole estimate without a queue may
        // carry more: the estimate is raised beyond the delivery, so that the
        // chooser offers it more and the next interval can show a backlog.
        float r = s->rate > 0 ? s->rate : SCHED_RATE_INIT;
        float next = r;
        if (delivered >= r * SCHED_PROBE_SHARE)
            next = delivered * SCHED_RATE_PROBE;
        else if (delivered > r)
            next = delivered;
        // Until a backlog has shown the capacity, by at most SCHED_START_GAIN
        // per interval: one interval may deliver more than the link carries
        // (a rate limiter's bucket, full after a pause, passes a burst at
        // once), and an estimate lifted past the link by it would have the
        // link overrun before any queue could show.
        const float top = r * SCHED_START_GAIN;
        if (!s->measured && next > top) next = top;
        s->rate = next;
    }
    if (backlogged) s->measured = 1;
    s->backlogged = backlogged;
    s->ts_sample = ct;
    s->acked_sample = s->acked;
    s->rtt_interval = 0;
}

int Sched_Silent(const LINK_SCHED *s, uint64_t ct) {
    if (!s->ts_unacked) return 0;
    uint64_t rtt = s->srtt ? s->srtt : s->min_rtt;
    uint64_t limit = 3 * rtt > SCHED_SILENCE_MIN ? 3 * rtt : SCHED_SILENCE_MIN;
    return ct > s->ts_unacked && ct - s->ts_unacked > limit;
}

// us left of the queue the link's round trips last measured: it drains once
// no new measurement came for an interval (a link left alone gets none, and
// must not keep an old queue for ever).
static double measured_queue_us(const LINK_SCHED *s, uint64_t path, uint64_t ct) {
    // A link in use is measured again within an interval; past that, the
    // queue is taken to drain in real time.
    const uint64_t span = path > SCHED_RATE_INTERVAL ? path : SCHED_RATE_INTERVAL;
    const uint64_t since = ct > s->ts_qdelay + span ? ct - s->ts_qdelay - span : 0;
    return s->qdelay > since ? (double)(s->qdelay - since) : 0.0;
}

// us of queue in front of a packet sent now: the bytes in flight beyond the
// path's own, and never less than what is left of the queue last measured.
// bulk: the packet goes behind the bytes held for the link and waits its hold
// first, while the link drains.
static double queue_us(const LINK_SCHED *s, const SCHED_LINK_VIEW *v, double rate, uint64_t path, uint64_t ct,
                       bool bulk = false) {
    const double ahead = (double)v->in_flight + (bulk ? (double)v->held : 0.0);
    const double waits = (double)path + (bulk ? (double)v->hold : 0.0);
    double drain = ahead * 1e6 / rate;
    double q = drain > waits ? drain - waits : 0.0;
    const double left = measured_queue_us(s, path, ct);
    return q > left ? q : left;
}

uint64_t Sched_Arrival(const LINK_SCHED *s, const SCHED_LINK_VIEW *v, int bytes, uint64_t ct) {
    const double rate = Sched_Rate(s);
    const uint64_t path = Sched_Path_Rtt(s, v->ping_time);
    return (uint64_t)((double)path / 2 + queue_us(s, v, rate, path, ct) + (bytes > 0 ? bytes : 0) * 1e6 / rate);
}

static bool excluded(const int *exclusion, int n, int i) {
    for (int k = 0; exclusion && k < n && exclusion[k] >= 0; k++)
        if (exclusion[k] == i) return true;
    return false;
}

uint64_t Sched_Floor(const LINK_SCHED *s, const SCHED_LINK_VIEW *v, int n, const int *exclusion, uint64_t ct) {
    uint64_t slowest = 0, fastest = 0;
    int any = 0;
    for (int i = 0; i < n; i++) {
        if (excluded(exclusion, n, i) || !v[i].usable || Sched_Silent(&s[i], ct)) continue;
        const uint64_t half = Sched_Path_Rtt(&s[i], v[i].ping_time) / 2;
        if (!any || half > slowest) slowest = half;
        if (!any || half < fastest) fastest = half;
        any = 1;
    }
    if (!any) return 0;
    return slowest < fastest + SCHED_FLOOR_MAX ? slowest : fastest + SCHED_FLOOR_MAX;
}

void Sched_Holds(const LINK_SCHED *s, const SCHED_LINK_VIEW *v, int n, const int *exclusion, uint64_t ct,
                 uint64_t *hold) {
    const uint64_t floor = Sched_Floor(s, v, n, exclusion, ct);
    for (int i = 0; i < n; i++) {
        const uint64_t half = Sched_Path_Rtt(&s[i], v[i].ping_time) / 2;
        hold[i] = floor > half ? floor - half : 0;
    }
}

// The link that takes what every link's model calls too much while the
// transfer starts up: the slowest usable one (whose arrival is the floor),
// as long as no backlog has shown its capacity and no queue beyond
// SCHED_MAX_QUEUE was measured on it.  Its estimate is then only what it was
// given, and its modelled queue no queue at all; the faster links' models
// hold what their estimates say they carry.  So a sender in slow start meets
// one bottleneck, that link's, and it is the one whose queue it sees in its
// round trips; overrunning a faster link instead would lose packets while
// the sender's window is a fraction of what the links hold, and a window
// halved then grows back over seconds.  -1 when there is none.
static int start_sink(const LINK_SCHED *s, const SCHED_LINK_VIEW *v, int n, const int *exclusion, uint64_t ct) {
    int sink = -1;
    uint64_t slowest = 0;
    for (int i = 0; i < n; i++) {
        if (excluded(exclusion, n, i) || !v[i].usable || Sched_Silent(&s[i], ct)) continue;
        const uint64_t path = Sched_Path_Rtt(&s[i], v[i].ping_time);
        if (sink < 0 || path > slowest) {
            sink = i;
            slowest = path;
        }
    }
    if (sink < 0 || s[sink].measured || measured_queue_us(&s[sink], slowest, ct) > SCHED_MAX_QUEUE) return -1;
    return sink;
}

int Sched_Pick(const LINK_SCHED *s, const SCHED_LINK_VIEW *v, int n, int bytes, int short_pkt, const int *exclusion,
               uint64_t ct) {
    const double floor = short_pkt ? 0.0 : (double)Sched_Floor(s, v, n, exclusion, ct);
    const double slack = floor / 8 > SCHED_FLOOR_SLACK ? floor / 8 : (double)SCHED_FLOOR_SLACK;
    const int sink = short_pkt ? -1 : start_sink(s, v, n, exclusion, ct);
    int best = -1, best_over = 2, best_shy = 1;
    double best_t = 0, best_eff = 0;
    for (int i = 0; i < n; i++) {
        if (excluded(exclusion, n, i) || !v[i].usable || Sched_Silent(&s[i], ct)) continue;
        // A lossy link is filled as if it were slower (bulk only).
        const double rate = Sched_Rate(&s[i]) * (short_pkt ? 1.0 : loss_factor(&s[i]));
        const uint64_t path = Sched_Path_Rtt(&s[i], v[i].ping_time);
        // A short packet meets the queue the link shows.  The modelled one (in
        // flight beyond the path) overstates it while the rate is not yet
        // known and by the bytes whose acknowledgement is still on its way;
        // following such a queue that is not there, the short packets of one
        // flow went now to one pair of links, now to a slower one, and each
        // overtook the one before it.  A link whose last interval showed a
        // standing queue is taken at the model, as bulk packets take it.
        const double q = short_pkt && !s[i].backlogged ? measured_queue_us(&s[i], path, ct)
                                                       : queue_us(&s[i], &v[i], rate, path, ct, !short_pkt);
        const double held_for = short_pkt ? 0.0 : (double)v[i].hold;
        double t = (double)path / 2 + held_for + q;
        if (!short_pkt) t += (bytes > 0 ? bytes : 0) * 1e6 / rate;
        // Arriving before the floor gains nothing: the packet is delivered no
        // earlier than the packets before it.  Of the links whose delivery
        // starts by then (within SCHED_FLOOR_SLACK), the one starting last,
        // so that a faster link keeps its room for when the slower ones are
        // full.
        const double start = (double)path / 2 + held_for + q;
        const bool by_floor = !short_pkt && start <= floor + slack;
        const double eff = by_floor ? floor : t;
        // Of those, the one whose own delivery starts last: a hold makes a
        // faster link arrive by the floor too, but its room stays for when
        // the slower ones are full.
        const double own = start - held_for;
        // A lossy link arriving by the floor comes after the clean ones that
        // do: a packet it loses waits for its group's block, and two lost of
        // one group are lost to the flow.  Taken first, the lossy link got
        // every run of packets the slowest link's model left over, several
        // of a group at a time, while a clean link stood idle.
        const int shy = by_floor && s[i].loss >= PARITY_LOSS_RATIO ? 1 : 0;
        int over = 0;
        if (!short_pkt && q > SCHED_MAX_QUEUE) over = i == sink ? 1 : 2;
        if (best < 0 || over < best_over ||
            (over == best_over &&
             (eff < best_eff || (eff == best_eff && (shy < best_shy || (shy == best_shy && own > best_t)))))) {
            best = i;
            best_over = over;
            best_shy = shy;
            best_t = own;
            best_eff = eff;
        }
    }
    return best;
}

void Sched_Link_Acked(LINK_SCHED *s, QLN_LINK *link, uint64_t advanced, uint64_t rtt, uint64_t ct, int echoed) {
    const QLN_CONNECTION *cs[2] = {&link->conn_tcp, &link->conn_udp};
    int covered = 1;
    for (const QLN_CONNECTION *c : cs)
        if (c->last_data_pos && c->local_bytes_recv < c->last_data_pos) covered = 0;
    s->drops = link->upload_drops > 0 ? link->upload_drops : 0.0f;
    Sched_Acked(s, advanced, covered, rtt, Sched_Link_In_Flight(link), ct, echoed);
}

uint64_t Sched_Link_In_Flight(QLN_LINK *link) { return link->conn_tcp.get_gap() + link->conn_udp.get_gap(); }

int Sched_Pick_Spread(LINK_SCHED *s, const SCHED_LINK_VIEW *v, int n, const int *exclusion, uint64_t ct) {
    int ok[16];
    if (n > 16) n = 16;
    double vmax = 0;
    int any = 0;
    for (int i = 0; i < n; i++) {
        ok[i] = v[i].usable && !Sched_Silent(&s[i], ct);
        for (int k = 0; exclusion && k < n && exclusion[k] >= 0; k++)
            if (exclusion[k] == i) ok[i] = 0;
        if (ok[i] && (!any || s[i].vtime > vmax)) vmax = s[i].vtime;
        any |= ok[i];
    }
    int best = -1, best_over = 1;
    for (int i = 0; i < n; i++) {
        if (!ok[i]) continue;
        // A link that was left out for a while does not get a burst to catch up.
        if (s[i].vtime < vmax - SCHED_SPREAD_SLACK) s[i].vtime = vmax - SCHED_SPREAD_SLACK;
        const double rate = Sched_Rate(&s[i]);
        const uint64_t path = Sched_Path_Rtt(&s[i], v[i].ping_time);
        const int over = queue_us(&s[i], &v[i], rate, path, ct) > SCHED_MAX_QUEUE;
        if (best < 0 || over < best_over || (over == best_over && s[i].vtime < s[best].vtime)) {
            best = i;
            best_over = over;
        }
    }
    return best;
}
