// Downstream route selection (both algorithms), flow binding and the
// per-cycle session maintenance.  Main lock held throughout.
#include "bonding/route_select.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include "config/settings.h"
#include "runtime/functions.h"
#include "tunnel/client.h"

// A replacement must return non-negative values: the draw is taken modulo 1000000, and a negative
// one would always land on the first pool entry.
int (*route_rand)(void) = rand;

int Connection_Usable(int state, const QLN_CONNECTION &conn, uint64_t ct) {
    // The timeout is added to the ping time, not subtracted from ct, because a ping stamped later
    // than ct would make the unsigned difference wrap to a huge age.
    return (state & LINK_ESTABLISHED) && ct < conn.ts_last_ping_recv + PING_TIMEOUT;
}

// Links of a client that are looked at: its max_links, held to the table.
static inline int client_links(const QLN_CLIENT *c) {
    // The upper clamp keeps the pool arrays, sized MAX_LINKS, from overflowing; a negative
    // max_links yields an empty pass.
    return c->max_links < 0 ? 0 : (c->max_links > MAX_LINKS ? MAX_LINKS : c->max_links);
}

// Exclusion list: up to MAX_LINKS indices, ending at the first negative one.
static bool excluded(const int *exclusion, int link) {
    if (!exclusion) return false;
    // The bound is tested before the element is read, so a full list needs no negative terminator.
    for (int i = 0; i < MAX_LINKS && exclusion[i] >= 0; i++)
        if (exclusion[i] == link) return true;
    return false;
}

// The current algorithm.  One pass over the links fills a fixed pool; the
// choice is then made among pool entries.
static int best_route_current(QLN_CLIENT *c, IP_ETH_INFO *info, int *pstate_tcp, int *pstate_udp, int *exclusion,
                              int selector, unsigned int hash, int *p_amount, uint64_t ct) {
    const int proto = info ? info->ip_proto : 0;

    // A flow bound to a link stays on it, usable or not, until maintenance
    // releases it.
    if (selector == SELECT_RANDOMLY && (proto == 6 || proto == 17)) {
        // The slot is hash modulo MAX_HASH_SESSIONS, as in Update_Session, so a flow's rates and
        // its binding share one index. This path returns before the exclusion list is consulted.
        int b = c->sessions.bind_link[hash % MAX_HASH_SESSIONS];
        if (b >= 0 && b < MAX_LINKS) {
            QLN_LINK &l = c->links[b];
            *pstate_tcp = Connection_Usable(l.tcp_state, l.conn_tcp, ct);
            *pstate_udp = Connection_Usable(l.udp_state, l.conn_udp, ct);
            if (p_amount) *p_amount = 1;
            return b;
        }
    }

    int pool[MAX_LINKS];
    int pool_tcp[MAX_LINKS], pool_udp[MAX_LINKS];
    uint64_t pool_delay[MAX_LINKS], pool_gap[MAX_LINKS];
    float pool_spare[MAX_LINKS];
    int n = 0, available = 0;
    uint64_t min_delay = 10 * PING_TIMEOUT;

    const int nl = client_links(c);
    for (int i = 0; i < nl; i++) {
        if (excluded(exclusion, i)) continue;
        QLN_LINK &l = c->links[i];
        int tcp_ok = Connection_Usable(l.tcp_state, l.conn_tcp, ct);
        int udp_ok = Connection_Usable(l.udp_state, l.conn_udp, ct);
        // Counted ahead of the selector's own filters, so a usable link that SELECT_LOAD rejects
        // as busy still shows in the caller's amount.
        if (tcp_ok || udp_ok) available++;

        // For hash spreading a link enters the pool whether or not it is usable, so both returned
        // states can be 0. Delay, gap and spare are zeroed because the hash pick never reads them.
        // A link that fails this test can still join below if it is usable.
        if (selector == SELECT_HASH && l.use_for_bind &&
            l.upload_real_speed * 1.5f + MAX_MULTI_SPEED > l.upload_speed) {
            pool[n] = i;
            pool_tcp[n] = tcp_ok;
            pool_udp[n] = udp_ok;
            pool_delay[n] = 0;
            pool_gap[n] = 0;
            pool_spare[n] = 0;
            n++;
            continue;
        }
        if (!tcp_ok && !udp_ok) continue;
        if (selector == SELECT_LOAD && l.upload_speed > MAX_MULTI_SPEED) continue;

        uint64_t delay, gap;
        if (tcp_ok && udp_ok) {
            // With both connections up the link is judged by the slower one, and the data in
            // flight on both is added together.
            uint64_t dt = l.conn_tcp.get_delay(), du = l.conn_udp.get_delay();
            delay = dt > du ? dt : du;
            gap = l.conn_tcp.get_gap() + l.conn_udp.get_gap();
        } else if (tcp_ok) {
            delay = l.conn_tcp.get_delay();
            gap = l.conn_tcp.get_gap();
        } else {
            delay = l.conn_udp.get_delay();
            gap = l.conn_udp.get_gap();
        }
        // Spare capacity is the limit less losses and current speed: limit 1000, drops 100 and
        // speed 499 give 400. An overloaded link goes negative, which still ranks correctly in the
        // comparisons below.
        float spare = l.upload_speed_limit - l.upload_drops - (l.upload_speed + 1);
        if (l.priority == LINK_PRIORITY_PREFERRED) spare = spare * PREFERRED_RATIO + PREFERRED_SPEED;
        if (delay < min_delay) min_delay = delay;

        pool[n] = i;
        pool_tcp[n] = tcp_ok;
        pool_udp[n] = udp_ok;
        pool_delay[n] = delay;
        pool_gap[n] = gap;
        pool_spare[n] = spare;
        n++;
    }
    if (p_amount) *p_amount = available;

    int pick = -1;  // pool position
    // The same hash keeps its link as long as the pool holds the same entries: hash 7 with pool
    // links 0, 2, 3 gives position 1, link 2. A sole available link is taken here without the
    // delay and gap limits.
    if ((selector == SELECT_HASH || available == 1) && n > 0) {
        pick = (int)(hash % (unsigned)n);
    } else {
        // The limit is relative to the fastest pooled link, and TCP has its own allowed spread.
        uint64_t limit = min_delay + (proto == 6 ? ALLOWED_DELAY_SPREAD_TCP : ALLOWED_DELAY_SPREAD_UDP);
        for (int k = 0; k < n; k++) {
            if (selector != SELECT_LOAD && pool_delay[k] > limit) continue;
            // The signed comparison lets a gap that wrapped below zero pass as small instead of
            // reading as enormous.
            if ((int64_t)pool_gap[k] > (int64_t)MAX_ALLOWED_GAP) continue;
            if (pick < 0 || pool_spare[k] > pool_spare[pick]) pick = k;
        }
        // When the limits reject every link, SELECT_LOAD reports that none has room, while the
        // other selectors fall back to the largest spare regardless of delay and gap.
        if (pick < 0) {
            if (selector == SELECT_LOAD) return -1;
            for (int k = 0; k < n; k++)
                if (pick < 0 || pool_spare[k] > pool_spare[pick]) pick = k;
        }
    }
    if (pick < 0) return -1;
    *pstate_tcp = pool_tcp[pick];
    *pstate_udp = pool_udp[pick];
    return pool[pick];
}

// The older algorithm, for clients before protocol 0x00010027.
static int best_route_old(QLN_CLIENT *c, int *pstate_tcp, int *pstate_udp, int *exclusion, int selector,
                          unsigned int hash, uint64_t ct) {
    int pool[MAX_LINKS];
    int pool_tcp[MAX_LINKS], pool_udp[MAX_LINKS];
    float speed[MAX_LINKS], maxs[MAX_LINKS];
    int n = 0;
    int best = -1;  // pool position
    uint64_t best_delay = 0;
    float best_drops = 0;

    const int nl = client_links(c);
    for (int i = 0; i < nl; i++) {
        if (excluded(exclusion, i)) continue;
        QLN_LINK &l = c->links[i];
        if (selector == SELECT_HASH && !l.use_for_bind) continue;
        int tcp_ok = Connection_Usable(l.tcp_state, l.conn_tcp, ct);
        int udp_ok = Connection_Usable(l.udp_state, l.conn_udp, ct);
        if (!tcp_ok && !udp_ok) continue;

        // The clamp is written back to the link record, so later readers see the 0 too.
        if (l.upload_drops < 0) l.upload_drops = 0;
        uint64_t delay = udp_ok ? l.conn_udp.get_delay() : l.conn_tcp.get_delay();
        float drops = l.upload_drops;
        float queue = l.upload_requested_speed + 1;
        float ratio = drops / queue;

        pool[n] = i;
        pool_tcp[n] = tcp_ok;
        pool_udp[n] = udp_ok;
        speed[n] = l.upload_speed + 1;
        // Update_Link stores -1 for a link without a loss ceiling; the sign survives the scaling,
        // so a negative entry means unlimited below.
        maxs[n] = l.upload_max_speed * DROP_SPEED_DECREASE;
        if (selector == SELECT_BEST_DROPS) {
            if (best < 0 || drops < best_drops) {
                best = n;
                best_drops = drops;
            }
        } else if (selector == SELECT_MIN_DELAY) {
            // Only links with a low loss ratio compete on delay. If several links are usable and
            // none qualifies, best stays -1 and no route is returned.
            if (ratio < ALLOWED_DROP_RATIO && (best < 0 || delay < best_delay)) {
                best = n;
                best_delay = delay;
            }
        }
        n++;
    }

    int pick = -1;
    if (n == 0) return -1;
    // A single usable link is taken whatever the selector, even if its loss ratio ruled it out
    // above.
    if (n == 1) {
        pick = 0;
    } else if (selector == SELECT_HASH) {
        pick = (int)(hash % (unsigned)n);
    } else if (selector == SELECT_RANDOMLY) {
        float sum_speed = 0;
        for (int k = 0; k < n; k++) sum_speed += speed[k];
        // The share of an unconstrained link: speeds 100 and 300 with a factor of 1.2 give 240.
        float avg = DROP_SPEED_INCREASE * sum_speed / n;

        bool preferred_unlimited = false;
        for (int k = 0; k < n; k++)
            if (maxs[k] < 0 && c->links[pool[k]].priority == LINK_PRIORITY_PREFERRED) preferred_unlimited = true;
        // While a preferred link has no ceiling, the others get a ceiling of 1, which shrinks the
        // share of any link carrying traffic to almost nothing and steers the draw to the
        // preferred ones.
        if (preferred_unlimited)
            for (int k = 0; k < n; k++)
                if (!(c->links[pool[k]].priority == LINK_PRIORITY_PREFERRED && maxs[k] <= 0)) maxs[k] = 1.0f;

        float share[MAX_LINKS];
        float total = 0;
        for (int k = 0; k < n; k++) {
            share[k] = (maxs[k] > 0 && maxs[k] < speed[k]) ? maxs[k] * DROP_SPEED_DECREASE : avg;
            total += share[k];
        }
        // The draw picks a point in the summed shares and the loop walks to the link covering it.
        // Shares 240 and 60 with a draw of 900000 give r = 270, past the first link's 240, so the
        // second is picked.
        float r = (float)(total * (double)(route_rand() % 1000000) / 1000000.0);
        float run = 0;
        for (int k = 0; k < n; k++) {
            // Selection also changes the link record: the share replaces the limit that
            // Update_Link and Link_Bind_Weight work from.
            c->links[pool[k]].upload_speed_limit = share[k];
            run += share[k];
            if (run >= r) {
                pick = k;
                break;
            }
        }
        // Float rounding can leave the running sum just short of r; the last link then takes the
        // packet.
        if (pick < 0) pick = n - 1;
    } else {
        pick = best;  // SELECT_BEST_DROPS, SELECT_MIN_DELAY
    }
    if (pick < 0) return -1;
    *pstate_tcp = pool_tcp[pick];
    *pstate_udp = pool_udp[pick];
    return pool[pick];
}

// Any alg_type but ROUTE_ALG_OLD runs the current algorithm. The older one takes neither info nor
// the amount pointer, so that output stays untouched. The state pointers may be null and are
// written only when a link is found.
int QLN_CLIENT::Find_Best_Route(IP_ETH_INFO *info, int *pstate_tcp, int *pstate_udp, int *exclusion, int selector,
                                unsigned int hash, int alg_type, int *p_amount_available_links, uint64_t now) {
    const uint64_t ct = now ? now : microtime();
    int st = 0, su = 0;
    int r = alg_type == ROUTE_ALG_OLD
                ? best_route_old(this, &st, &su, exclusion, selector, hash, ct)
                : best_route_current(this, info, &st, &su, exclusion, selector, hash, p_amount_available_links, ct);
    if (r >= 0) {
        if (pstate_tcp) *pstate_tcp = st;
        if (pstate_udp) *pstate_udp = su;
    }
    return r;
}

// ---------------------------------------------------------------------------
// Flow binding

void QLN_CLIENT::Unbind_Session(int n) {
    if (n < 0 || n >= MAX_HASH_SESSIONS) return;
    int b = sessions.bind_link[n];
    if (b < 0) return;
    if (b < MAX_LINKS) links[b].amount_sessions--;
    printf("unbind session %d\n", n);
    sessions.bind_link[n] = -1;
    // The stamp also starts the waiting time: Bind_Sessions leaves the slot unbound until
    // SESSION_SWITCH_INTERVAL has passed.
    sessions.last_switch_time[n] = microtime();
}

void QLN_CLIENT::Bind_Session(int n, int link) {
    if (n < 0 || n >= MAX_HASH_SESSIONS) return;
    // Binding to the link already held is a no-op, so it neither counts the session twice nor
    // restarts its switch time.
    if (link < 0 || link >= max_links || link >= MAX_LINKS || link == sessions.bind_link[n]) return;
    // Releasing first lowers the old link's amount_sessions, keeping each count equal to the slots
    // bound to that link.
    Unbind_Session(n);
    sessions.bind_link[n] = link;
    sessions.last_switch_time[n] = microtime();
    links[link].amount_sessions++;
    printf("Bind session %d %d\n", n, link);
}

void QLN_CLIENT::Bind_Sessions(float *active_links, float total_upload_speed_) {
    if (SPLIT_TCP_SESSIONS != SPLIT_SESSIONS_SEPARATELY || !active_links) return;
    const uint64_t now = microtime();
    // Two thresholds around SWITCH_MODE_SPEED prevent flapping: with speed 1000 and threshold 0.2,
    // binding starts above 1200 and everything is released below 800.
    const float k_on = (1 + SWITCH_MODE_THRESHOLD) * SWITCH_MODE_SPEED;
    const float k_off = (1 - SWITCH_MODE_THRESHOLD) * SWITCH_MODE_SPEED;
    const int count_sessions = sessions.Count_Active_Sessions();
    ACTIVE_SESSIONS &s = sessions;

    if (total_upload_speed_ < k_off || count_sessions < MIN_SESSIONS_THRESHOLD) {
        for (int i = 0; i < MAX_HASH_SESSIONS; i++)
            if (s.bind_link[i] >= 0) Unbind_Session(i);
        return;
    }

    const int nl = client_links(this);
    // Starting at 1 keeps the share divisions defined when all weights are 0.
    float u_all = 1;
    int s_all = 0;
    for (int l = 0; l < nl; l++) {
        u_all += active_links[l];
        s_all += links[l].amount_sessions;
    }

    // Rebalance down: the link whose share of sessions most exceeds its share
    // of capacity gives up one slot, if that brings it closer.
    if (s_all > 2) {
        int worst = -1;
        float worst_diff = 1.0f;
        for (int l = 0; l < nl; l++) {
            const int a = links[l].amount_sessions;
            if (active_links[l] == 0 || a < 1) continue;
            float k_u = active_links[l] / u_all;
            float k_s1 = (float)a / s_all;
            if (!(k_u < k_s1)) continue;
            // Change in distance from the ideal share if one session leaves; negative is an
            // improvement. With capacity share 0.5 and 3 of 4 sessions, the distance falls from
            // 0.25 to about 0.17, giving -0.08.
            float diff = fabsf(k_u - (float)(a - 1) / (s_all - 1)) - fabsf(k_u - k_s1);
            if (diff < worst_diff) {
                worst_diff = diff;
                worst = l;
            }
        }
        if (worst >= 0 && worst_diff < 0) {
            int slot = -1;
            for (int i = 0; i < MAX_HASH_SESSIONS; i++) {
                if (s.bind_link[i] != worst || !(s.last_switch_time[i] + SESSION_SWITCH_INTERVAL < now)) continue;
                // Among slots bound long enough, the one with the lowest upload rate moves, which
                // disturbs the least traffic.
                if (slot < 0 || s.upload[i] < s.upload[slot]) slot = i;
            }
            if (slot >= 0) {
                Unbind_Session(slot);
                s_all--;
            }
        }
    }
    if (s_all < 1) s_all = 1;

    // The loop stops once no more than SPARE_SESSIONS active flows are left over beyond the bound
    // ones.
    for (int i = 0; i < MAX_HASH_SESSIONS && SPARE_SESSIONS + s_all < count_sessions; i++) {
        // Download over upload, with 1 added to avoid dividing by zero; a small value marks a
        // one-way upload flow.
        float uni = (s.download[i] + 1) / (s.upload[i] + 1);
        if (s.bind_link[i] >= 0) {
            if (uni > SESSION_UNI_VALUE || s.upload[i] < ACTIVE_UPLOAD_STOP) Unbind_Session(i);
            continue;
        }
        if (!(total_upload_speed_ > k_on && uni < SESSION_UNI_VALUE && s.upload[i] > ACTIVE_UPLOAD_START &&
              count_sessions >= MAX_SESSIONS_THRESHOLD && s.last_switch_time[i] + SESSION_SWITCH_INTERVAL < now))
            continue;
        int target = -1;
        // Starts above anything share distances can reach, so a link below its share is accepted
        // even if one more session overshoots. With nothing bound, s_all is 1: capacity shares 0.7
        // and 0.3 score -0.5 and -0.1, so the first link wins.
        float best_diff = 2.0f;
        for (int l = 0; l < nl; l++) {
            if (active_links[l] == 0) continue;
            const int a = links[l].amount_sessions;
            float k_u = active_links[l] / u_all;
            float k_s1 = (float)a / s_all;
            if (!(k_s1 < k_u)) continue;
            float diff = fabsf(k_u - (float)(a + 1) / (s_all + 1)) - fabsf(k_u - k_s1);
            if (diff < best_diff) {
                best_diff = diff;
                target = l;
            }
        }
        if (target >= 0) {
            Bind_Session(i, target);
            s_all++;
        }
    }
}

// ---------------------------------------------------------------------------
// Per-cycle maintenance

int Sessions_Begin_Cycle(QLN_CLIENT *c) {
    // Fading comes first so that the count sees rates aged to this cycle.
    c->sessions.Fade_Sessions();
    const int active = c->sessions.Count_Active_Sessions();
    const int nl = client_links(c);
    for (int i = 0; i < nl; i++) c->links[i].use_for_bind = 1;

    if (SPLIT_TCP_SESSIONS == SPLIT_SESSIONS_DYNAMIC) {
        if (c->split_state == 0 && active >= MAX_SESSIONS_THRESHOLD && c->total_upload_speed > SWITCH_MODE_SPEED) {
            // Links far below an even share of the total are left out of
            // hash spreading while splitting is on.
            for (int i = 0; i < nl; i++) {
                QLN_LINK &l = c->links[i];
                // A link without a loss ceiling always qualifies; otherwise it needs a quarter of
                // an even share, such as 500 for a total of 8000 over 4 links.
                l.use_for_bind =
                    (l.upload_max_speed < 0 || l.upload_max_speed > c->total_upload_speed / nl / 4) ? 1 : 0;
            }
            c->split_state = SPLIT_SESSIONS_ON;
        }
        // Splitting ends at a lower count than it starts, so a count hovering around one threshold
        // does not toggle it.
        if (c->split_state != 0 && active <= MIN_SESSIONS_THRESHOLD) c->split_state = SPLIT_SESSIONS_OFF;
    } else {
        c->split_state = SPLIT_TCP_SESSIONS;
    }
    return active;
}

// A weight of 0 makes Bind_Sessions skip the link both as giver and as receiver of sessions.
float Link_Bind_Weight(const QLN_LINK *link) {
    if (!((link->udp_state & LINK_ESTABLISHED) ||
          ((link->tcp_state & LINK_ESTABLISHED) && link->upload_speed_limit > ACTIVE_UPLOAD_START)))
        return 0;
    float w = link->upload_speed_limit;
    // The added constant gives a preferred link weight even when its measured limit is near zero.
    if (link->priority == LINK_PRIORITY_PREFERRED) w = w * PREFERRED_RATIO + PREFERRED_SPEED;
    return w;
}
