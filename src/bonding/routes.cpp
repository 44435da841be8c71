// Learnt client routes and the client look-up by address for bare IP packets.
#include "bonding/routes.h"

#include "config/settings.h"
#include "runtime/functions.h"
#include "tunnel/server.h"

QLN_IP_ROUTE qln_ip_routes[MAX_IP_ROUTES];
int max_ip_routes = 0;

QLN_IP_ROUTE::QLN_IP_ROUTE()
    : last_activity_time(0), client_id(0), client_index(-1), remote_addr(0), remote_mask(~0u) {}

// A record may be taken over once its time is up, or once its client was retired.
static inline int route_expired(const QLN_IP_ROUTE &r, uint64_t ct) {
    return r.client_index < 0 || r.last_activity_time + IP_ROUTE_TIMEOUT <= ct;
}

static inline QLN_CLIENT *client_at(int index) {
    if (index < 0 || index >= MAX_CLIENTS) return nullptr;
    return qln_clients[index];
}

void Add_IP_Route(uint32_t addr, int client_index, uint64_t ct) {
    QLN_CLIENT *c = client_at(client_index);
    if (!c) return;
    int found = -1, expired = -1;
    for (int i = 0; i < max_ip_routes; i++) {
        const QLN_IP_ROUTE &r = qln_ip_routes[i];
        if (((r.remote_addr ^ addr) & r.remote_mask) == 0) {
            found = i;  // the route follows the client that last sent from the address
            break;
        }
        if (expired < 0 && route_expired(r, ct)) expired = i;
    }
    if (found < 0) found = expired;
    if (found < 0) {
        if (max_ip_routes >= MAX_IP_ROUTES) return;  // every record alive: not learnt
        found = max_ip_routes++;
    }
    QLN_IP_ROUTE &r = qln_ip_routes[found];
    r.remote_addr = addr;
    r.remote_mask = ~0u;
    r.last_activity_time = ct;
    r.client_index = client_index;
    r.client_id = c->client_id;
}

// ---------------------------------------------------------------------------
// Clients by tunnel address
//
// Chains of client slots by the hash of the tunnel address they were indexed
// under (slot + 1 in the links, 0 ends a chain), so a look-up reads the few
// clients that may hold an address instead of every slot.  The chains are a
// guide, not the truth: each slot found is checked against its client's
// current address, so a slot whose client left or changed its address is
// passed over until it is indexed again.  Nothing is allocated.
#define ADDR_INDEX_BUCKETS 2048  // a power of two, twice the client slots

static int addr_head[ADDR_INDEX_BUCKETS];  // first slot + 1 of each chain
static int addr_next[MAX_CLIENTS];         // next slot + 1 in the same chain
static uint32_t addr_of[MAX_CLIENTS];      // the address each slot is chained under; 0 none

static inline unsigned addr_bucket(uint32_t addr) { return (addr * 2654435761u) >> (32 - 11); }
static_assert(ADDR_INDEX_BUCKETS == 1 << 11, "addr_bucket takes 11 bits");

static void addr_unlink(int slot) {
    const uint32_t old = addr_of[slot];
    if (old == 0) return;
    int *p = &addr_head[addr_bucket(old)];
    while (*p && *p != slot + 1) p = &addr_next[*p - 1];
    if (*p) *p = addr_next[slot];
    addr_next[slot] = 0;
    addr_of[slot] = 0;
}

void Index_Client_Addr(int slot) {
    if (slot < 0 || slot >= MAX_CLIENTS) return;
    const QLN_CLIENT *c = qln_clients[slot];
    const uint32_t addr = c ? c->modem_ip_addr : 0;
    if (addr_of[slot] == addr) return;
    addr_unlink(slot);
    if (addr == 0) return;
    const unsigned b = addr_bucket(addr);
    addr_next[slot] = addr_head[b];
    addr_head[b] = slot + 1;
    addr_of[slot] = addr;
}

// Of the clients whose tunnel address is addr, the admitted one active most
// recently (the lower slot of two equally recent ones) into *best; returns
// whether any client holds addr at all.
static bool best_by_addr(int slot, uint32_t addr, int *best) {
    const QLN_CLIENT *c = qln_clients[slot];
    if (!c || c->modem_ip_addr != addr) return false;
    // The address comes with every ping, admitted or not: only a client
    // that has proven its user and its device may take the traffic.
    if (c->user_id < 0 || c->ecc_authorized == 0) return true;
    const QLN_CLIENT *b = *best >= 0 ? qln_clients[*best] : nullptr;
    if (!b || c->last_activity_time > b->last_activity_time ||
        (c->last_activity_time == b->last_activity_time && slot < *best))
        *best = slot;
    return true;
}

int Get_IP_Route(uint32_t addr, uint64_t now) {
    if (addr == 0) return -1;
    const uint64_t ct = now ? now : microtime();
    int best = -1;
    bool held = false;
    for (int s = addr_head[addr_bucket(addr)]; s; s = addr_next[s - 1]) held |= best_by_addr(s - 1, addr, &best);
    if (!held) {
        // A client given its address without being indexed (or none holds
        // it): the table itself, and whoever holds the address is indexed.
        int top = max_clients < MAX_CLIENTS ? max_clients : MAX_CLIENTS;
        for (int i = 0; i < top; i++)
            if (best_by_addr(i, addr, &best)) Index_Client_Addr(i);
    }
    if (best >= 0 && ct < qln_clients[best]->last_activity_time + PING_TIMEOUT) return best;
    if (DISABLE_AUTO_ROUTE) return -1;

    for (int i = 0; i < max_ip_routes; i++) {
        const QLN_IP_ROUTE &r = qln_ip_routes[i];
        if (((r.remote_addr ^ addr) & r.remote_mask) != 0) continue;
        if (!(ct < r.last_activity_time + IP_ROUTE_TIMEOUT)) continue;
        QLN_CLIENT *c = client_at(r.client_index);
        if (!c || c->client_id != r.client_id) continue;  // slot taken over by another client
        if (!(ct < c->last_activity_time + PING_TIMEOUT)) continue;
        return r.client_index;
    }
    return -1;
}

void Remove_IP_Routes(int client_index) {
    for (int i = 0; i < max_ip_routes; i++) {
        QLN_IP_ROUTE &r = qln_ip_routes[i];
        if (r.client_index != client_index) continue;
        r.client_index = -1;
        r.client_id = 0;
        r.last_activity_time = 0;
    }
}

void Trim_IP_Routes(uint64_t ct) {
    if (max_ip_routes > 0 && route_expired(qln_ip_routes[max_ip_routes - 1], ct)) max_ip_routes--;
}
