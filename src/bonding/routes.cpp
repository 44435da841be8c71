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

int Get_IP_Route(uint32_t addr, uint64_t now) {
    if (addr == 0) return -1;
    const uint64_t ct = now ? now : microtime();
    int best = -1;
    int top = max_clients < MAX_CLIENTS ? max_clients : MAX_CLIENTS;
    for (int i = 0; i < top; i++) {
        QLN_CLIENT *c = qln_clients[i];
        if (!c || c->modem_ip_addr != addr) continue;
        // The address comes with every ping, admitted or not: only a client
        // that has proven its user and its device may take the traffic.
        if (c->user_id < 0 || c->ecc_authorized == 0) continue;
        if (best < 0 || c->last_activity_time > qln_clients[best]->last_activity_time) best = i;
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
