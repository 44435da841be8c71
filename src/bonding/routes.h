// Learnt client routes: addresses seen as the source of a client's packets,
// mapped to that client, and the index of the clients' own tunnel addresses.
// Used to find the client for a local packet that has no Ethernet header.
// Under the main lock.
#pragma once

#include <stdint.h>

#include "runtime/definitions.h"

#ifndef IP_ROUTE_TIMEOUT
#define IP_ROUTE_TIMEOUT 600000000ULL  // us: a route lives this long after it was last learnt
#endif

struct QLN_IP_ROUTE {
    uint64_t last_activity_time;  // us: last learnt or refreshed
    uint64_t client_id;           // the owner's identifier, checked against the slot on use
    int client_index;             // the owner's slot in the client table
    uint32_t remote_addr;         // network order
    uint32_t remote_mask;         // network order; learnt routes keep all ones

    QLN_IP_ROUTE();
};

extern QLN_IP_ROUTE qln_ip_routes[MAX_IP_ROUTES];
extern int max_ip_routes;  // records 0 .. max_ip_routes - 1 are in use

// Learns that addr (network order) lies behind client client_index.  Nothing
// is learnt when all MAX_IP_ROUTES records are alive.
void Add_IP_Route(uint32_t addr, int client_index, uint64_t ct);
// Client slot for addr (network order): the client whose own modem address it
// is, else a live learnt route; -1 when none.  now: the caller's clock
// reading (us), 0 to read the clock here.
int Get_IP_Route(uint32_t addr, uint64_t now = 0);
// Puts client slot `slot` in the index of tunnel addresses under its
// client's current modem_ip_addr (none when the slot is empty or the address
// is 0).  Called whenever a client's tunnel address is set and when a slot is
// emptied; a client given an address without it is still found, by a scan of
// the table, while no indexed client holds that address.
void Index_Client_Addr(int slot);
// Forgets every route that names client_index (its client is being retired).
void Remove_IP_Routes(int client_index);
// Garbage pass: drops the last record when it has expired (one per call).
void Trim_IP_Routes(uint64_t ct);
