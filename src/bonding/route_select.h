// Downstream route selection and flow-session maintenance.
//
// QLN_CLIENT::Find_Best_Route picks the client link a packet (or a parity
// block) goes out on; QLN_CLIENT::Bind_Session / Unbind_Session /
// Bind_Sessions keep heavy one-way flows on one link each, in proportion to
// the links' capacities.  The member operations are declared with the client
// record (tunnel/client.h) and defined in route_select.cpp, together with the
// per-cycle pieces of session maintenance that the control loop calls in its
// own order:
//
//   active = Sessions_Begin_Cycle(client);          // fade, count, use_for_bind, split switch
//   for each link: w[i] = Link_Bind_Weight(&link);   // then Update_Link, sum upload_speed
//   client->total_upload_speed = sum;
//   client->Bind_Sessions(w, client->total_upload_speed);
//
// Everything here runs under the main lock.  Speeds are bytes per second,
// delays and times microseconds of microtime().
#pragma once

#include <stdint.h>

#include "devices/qln_link.h"

struct QLN_CLIENT;

// Selectors of Find_Best_Route.
#define SELECT_RANDOMLY 0
#define SELECT_BEST_DROPS 1
#define SELECT_MIN_DELAY 2
#define SELECT_HASH 3
#define SELECT_LOAD 4

// Flow-splitting modes (setting SPLIT_TCP_SESSIONS, client field split_state).
#define SPLIT_SESSIONS_OFF 0
#define SPLIT_SESSIONS_ON 1
#define SPLIT_SESSIONS_DYNAMIC 2
#define SPLIT_SESSIONS_SEPARATELY 3

// Route-selection algorithms: the current one for clients of protocol
// 0x00010027 and later, the older one for earlier clients.
#define ROUTE_ALG_OLD 0
#define ROUTE_ALG_CURRENT 1
#define PROTOCOL_VERSION_ROUTE_ALG 0x00010027

// A connection carries traffic: LINK_ESTABLISHED in its state and a ping
// answer within PING_TIMEOUT before ct.
int Connection_Usable(int state, const QLN_CONNECTION &conn, uint64_t ct);

// The older algorithm's weighted choice draws from this (rand by default);
// tests point it at a fixed sequence.
extern int (*route_rand)(void);

// First half of one cycle of session maintenance: fades the client's flow
// rates, counts the active flows, marks every link below max_links usable for
// binding and applies the flow-splitting switch.  Returns the active count.
int Sessions_Begin_Cycle(QLN_CLIENT *client);

// Bind weight of one link for Bind_Sessions: its upload_speed_limit when its
// UDP connection is established, or its TCP connection is established and the
// limit exceeds ACTIVE_UPLOAD_START; preferred links are scaled by
// PREFERRED_RATIO and raised by PREFERRED_SPEED.  0 otherwise.
float Link_Bind_Weight(const QLN_LINK *link);
