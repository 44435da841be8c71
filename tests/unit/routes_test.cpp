// Learnt routes and the look-up of a client by address: the clients' own
// tunnel addresses first, then live routes whose client still holds its slot.
#include "bonding/routes.h"

#include <gtest/gtest.h>

#include "config/settings.h"
#include "runtime/functions.h"
#include "support/fake_clock.h"
#include "support/packet_builders.h"
#include "tunnel/server.h"

namespace {

const uint64_t T0 = 2000ULL * 1000000ULL;

class RoutesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fake_clock_set(T0);
        DISABLE_AUTO_ROUTE = 0;
        PING_TIMEOUT = 30000000;
        for (auto &r : qln_ip_routes) r = QLN_IP_ROUTE();  // cases may share a process
        max_ip_routes = 0;
    }
    void TearDown() override {
        for (int i = 0; i < MAX_CLIENTS; i++) {
            delete qln_clients[i];
            qln_clients[i] = nullptr;
        }
        max_clients = 0;
    }
    // An admitted client (user and device proven) in SLOT.
    QLN_CLIENT *put(int slot, uint64_t id, uint32_t modem = 0, uint64_t active = T0) {
        QLN_CLIENT *c = new QLN_CLIENT();
        c->client_id = id;
        c->user_id = 0;
        c->ecc_authorized = 1;
        c->modem_ip_addr = modem;
        c->last_activity_time = active;
        delete qln_clients[slot];
        qln_clients[slot] = c;
        if (max_clients < slot + 1) max_clients = slot + 1;
        return c;
    }
};

const uint32_t A = pb::ip4(192, 168, 7, 10), B = pb::ip4(192, 168, 7, 11);

TEST_F(RoutesTest, TunnelAddressOfTheMostRecentClientWins) {
    EXPECT_EQ(Get_IP_Route(0), -1);
    put(3, 0x33, A, T0 - 5);
    put(5, 0x55, A, T0 - 2);
    put(7, 0x77, A, T0 - 2);  // same time as slot 5: the lower slot wins
    EXPECT_EQ(Get_IP_Route(A), 5);
    EXPECT_EQ(Get_IP_Route(B), -1);
    // The newest holder silent for PING_TIMEOUT: no answer from the addresses.
    fake_clock_set(T0 - 2 + PING_TIMEOUT);
    EXPECT_EQ(Get_IP_Route(A), -1);
    // Address 0 is nobody's, even when a client reports it.
    put(9, 0x99, 0, T0);
    fake_clock_set(T0);
    EXPECT_EQ(Get_IP_Route(0), -1);
}

// Every ping carries a tunnel address, proven or not: a record that has not
// shown its user and its device never takes an admitted client's traffic,
// however recent its ping.
TEST_F(RoutesTest, UnprovenRecordNeverTakesATunnelAddress) {
    put(2, 0x22, A, T0 - 10);
    struct {
        int user_id, ecc_authorized;
    } unproven[] = {{-1, 0}, {-1, 1}, {0, 0}};
    for (auto u : unproven) {
        QLN_CLIENT *s = put(4, 0x44, A, T0);
        s->user_id = u.user_id;
        s->ecc_authorized = u.ecc_authorized;
        EXPECT_EQ(Get_IP_Route(A), 2) << u.user_id << " " << u.ecc_authorized;
    }
    qln_clients[2]->user_id = -1;  // nobody proven: nobody's
    EXPECT_EQ(Get_IP_Route(A), -1);
}

// The client holding a tunnel address, found through the index, against the
// plain reading of the rule over every slot: clients come and go, change
// addresses (several often share one), prove themselves and fall silent in a
// random order, each change made the way the server makes it (the address
// indexed as it is set, a slot emptied through Finish_Client).
TEST_F(RoutesTest, TunnelAddressIndexAgreesWithAScanOfEveryClient) {
    DISABLE_AUTO_ROUTE = 1;
    const int slots = 48;
    const uint32_t pool[] = {A, B, pb::ip4(10, 0, 0, 7), pb::ip4(10, 8, 0, 7), 0};
    auto scan = [&](uint32_t addr, uint64_t ct) {
        int best = -1;
        for (int i = 0; i < max_clients; i++) {
            QLN_CLIENT *c = qln_clients[i];
            if (!c || addr == 0 || c->modem_ip_addr != addr || c->user_id < 0 || c->ecc_authorized == 0) continue;
            if (best < 0 || c->last_activity_time > qln_clients[best]->last_activity_time) best = i;
        }
        return best >= 0 && ct < qln_clients[best]->last_activity_time + PING_TIMEOUT ? best : -1;
    };
    unsigned r = 12345;
    auto rnd = [&](unsigned n) { return (r = r * 1103515245u + 12345u) / 65536u % n; };
    testing::internal::CaptureStdout();  // Finish_Client says what it retires
    int mismatches = 0, found = 0;
    for (int step = 0; step < 4000; step++) {
        const int slot = (int)rnd(slots);
        QLN_CLIENT *c = qln_clients[slot];
        const uint64_t when = T0 - PING_TIMEOUT + rnd(2 * PING_TIMEOUT / 1000) * 1000ULL;
        switch (rnd(6)) {
            case 0:  // a new client in the slot (an empty one, or after the last one's retirement)
                if (c) Finish_Client(slot);
                put(slot, 0x1000 + (uint64_t)step, 0, when);
                Index_Client_Addr(slot);
                break;
            case 1:
                if (c) Finish_Client(slot);
                break;
            case 2:
            case 3:  // a ping or its response brings an address
                if (!c) break;
                c->modem_ip_addr = pool[rnd(5)];
                Index_Client_Addr(slot);
                c->last_activity_time = when;
                break;
            case 4:
                if (c) c->last_activity_time = when;
                break;
            case 5:
                if (c) c->user_id = rnd(4) ? 0 : -1, c->ecc_authorized = (int)rnd(5) != 0;
                break;
        }
        for (uint32_t addr : pool) {
            const int want = scan(addr, T0);
            found += want >= 0;
            if (Get_IP_Route(addr) != want && ++mismatches <= 5)
                ADD_FAILURE() << "step " << step << " address " << std::hex << addr << std::dec << ": want " << want;
        }
    }
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(mismatches, 0);
    EXPECT_GT(found, 4000);  // the look-ups mostly had somebody to find
}

TEST_F(RoutesTest, LearntRouteFollowsTheLastSender) {
    put(1, 0x11);
    put(2, 0x22);
    Add_IP_Route(A, 1, T0);
    EXPECT_EQ(max_ip_routes, 1);
    EXPECT_EQ(qln_ip_routes[0].remote_addr, A);
    EXPECT_EQ(qln_ip_routes[0].remote_mask, 0xFFFFFFFFu);
    EXPECT_EQ(qln_ip_routes[0].client_id, 0x11u);
    EXPECT_EQ(Get_IP_Route(A), 1);
    Add_IP_Route(A, 2, T0 + 1);  // same record, new owner
    EXPECT_EQ(max_ip_routes, 1);
    EXPECT_EQ(Get_IP_Route(A), 2);
    EXPECT_EQ(Get_IP_Route(B), -1);
    Add_IP_Route(B, 99, T0);  // no client in that slot: nothing learnt
    Add_IP_Route(B, -1, T0);
    Add_IP_Route(B, MAX_CLIENTS, T0);
    EXPECT_EQ(max_ip_routes, 1);
}

TEST_F(RoutesTest, RouteIsUsedOnlyWhileEverythingBehindItIsAlive) {
    struct Row {
        const char *what;
        int setting_off;
        uint64_t now;
        bool replace_client, client_silent;
        int want;
    } rows[] = {
        {"live", 0, T0 + 1000, false, false, 1},
        {"auto routes off", 1, T0 + 1000, false, false, -1},
        {"route just alive", 0, T0 + IP_ROUTE_TIMEOUT - 1, false, false, 1},
        {"route expired", 0, T0 + IP_ROUTE_TIMEOUT, false, false, -1},
        {"slot taken by another client", 0, T0 + 1000, true, false, -1},
        {"client silent", 0, T0 + 1000, false, true, -1},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        max_ip_routes = 0;
        fake_clock_set(T0);
        put(1, 0x11, 0, r.now);  // active as of the look-up, unless silenced below
        Add_IP_Route(A, 1, T0);
        if (r.replace_client) put(1, 0x12, 0, r.now);
        if (r.client_silent) qln_clients[1]->last_activity_time = r.now - PING_TIMEOUT;
        DISABLE_AUTO_ROUTE = r.setting_off;
        fake_clock_set(r.now);
        EXPECT_EQ(Get_IP_Route(A), r.want);
        DISABLE_AUTO_ROUTE = 0;
    }
}

TEST_F(RoutesTest, FullTableLearnsNothingUntilARecordExpires) {
    put(1, 0x11);
    for (int i = 0; i < MAX_IP_ROUTES; i++) Add_IP_Route(pb::ip4(10, 0, (uint8_t)(i >> 8), (uint8_t)i), 1, T0 + i);
    EXPECT_EQ(max_ip_routes, MAX_IP_ROUTES);
    const uint32_t extra = pb::ip4(10, 9, 9, 9);
    Add_IP_Route(extra, 1, T0 + 1000);
    EXPECT_EQ(Get_IP_Route(extra), -1);
    // Record 0 (learnt at T0) expires first; the next new address takes it.
    const uint64_t later = T0 + IP_ROUTE_TIMEOUT;
    fake_clock_set(later);
    qln_clients[1]->last_activity_time = later;
    Add_IP_Route(extra, 1, later);
    EXPECT_EQ(max_ip_routes, MAX_IP_ROUTES);
    EXPECT_EQ(qln_ip_routes[0].remote_addr, extra);
    EXPECT_EQ(Get_IP_Route(extra), 1);
    EXPECT_EQ(Get_IP_Route(pb::ip4(10, 0, 0, 1)), 1);  // learnt at T0 + 1: still alive
}

TEST_F(RoutesTest, RetiredClientsRoutesAreForgottenAndReused) {
    put(1, 0x11);
    put(2, 0x22);
    Add_IP_Route(A, 1, T0);
    Add_IP_Route(B, 2, T0);
    Remove_IP_Routes(1);
    put(1, 0x11);  // even a client with the same identifier in the slot again
    EXPECT_EQ(Get_IP_Route(A), -1);
    EXPECT_EQ(Get_IP_Route(B), 2);
    const uint32_t C = pb::ip4(192, 168, 7, 12);
    Add_IP_Route(C, 2, T0 + 5);  // takes the forgotten record, no append
    EXPECT_EQ(max_ip_routes, 2);
    EXPECT_EQ(qln_ip_routes[0].remote_addr, C);
}

TEST_F(RoutesTest, TrimDropsOneExpiredRecordFromTheEnd) {
    put(1, 0x11);
    Add_IP_Route(A, 1, T0);
    Add_IP_Route(B, 1, T0 + 10);
    Trim_IP_Routes(T0 + IP_ROUTE_TIMEOUT);  // the last one is still alive
    EXPECT_EQ(max_ip_routes, 2);
    Trim_IP_Routes(T0 + IP_ROUTE_TIMEOUT + 10);
    EXPECT_EQ(max_ip_routes, 1);
    Trim_IP_Routes(T0 + IP_ROUTE_TIMEOUT + 10);
    EXPECT_EQ(max_ip_routes, 0);
    Trim_IP_Routes(T0 + IP_ROUTE_TIMEOUT + 10);
    EXPECT_EQ(max_ip_routes, 0);
}

}  // namespace
