// Client registry: slots and their reuse, the client log, the connection map
// and its expiry, the address cache and its partial sweep, local-side look-up,
// retirement, and the users file with the key check.
#include <dirent.h>

#include <regex>

#include "bonding/routes.h"
#include "runtime/functions.h"
#include "support/endless_files.h"
#include "tunnel_fixture.h"

using namespace tf;

namespace {

// Drives the server's global client tables in process, with a fake clock in place of real time,
// and checks what each call leaves behind. The fixture sets the clock to T0, runs Init_Server and
// points the client log into a temporary directory before each test. Tests create clients, fill
// the connection map, address cache or route table with entries naming a slot or an identifier,
// then move the clock or retire a client and look the entries up again. Clock values are
// microseconds, and a switch or time-out that a test needs is set after Init_Server and before the
// calls it governs.
const uint64_t T0 = 2000000000ULL;

// The clock is set before Init_Server so that any start-up code reading the time sees T0. The log
// name is a fixed-size global array, and snprintf cuts an overlong path instead of writing past
// its end.
class Registry : public ::testing::Test {
  protected:
    TempDir dir;
    void SetUp() override {
        fake_clock_set(T0);
        Init_Server();
        snprintf(CLIENTS_LOG_FNAME, sizeof(CLIENTS_LOG_FNAME), "%s", dir.file("clients.log").c_str());
    }
};

uint64_t mac(uint8_t last) { return pb::mac_value(pb::Mac{{0x02, 0, 0, 0, 0, last}}); }

}  // namespace

// Slots are filled from the lowest free index. Example: 0, 1 and 2 are taken, 1 is freed, the next
// client gets 1 and the one after it gets 3.
TEST_F(Registry, SlotsAreReusedAndRecordsStartClean) {
    int a = Create_Client(0xA1, 0x0100000A);
    int b = Create_Client(0xB2, 0);
    int c = Create_Client(0xC3, 0);
    ASSERT_EQ(0, a);
    ASSERT_EQ(1, b);
    ASSERT_EQ(2, c);
    EXPECT_EQ(3, max_clients);
    EXPECT_EQ(3, COUNT_CLIENTS);

    QLN_CLIENT *r = qln_clients[b];
    EXPECT_EQ(0xB2u, r->client_id);
    EXPECT_EQ(T0, r->last_activity_time);
    // -1 stands for no user, because 0 is a valid user_id: the local-traffic test below admits a
    // client with user_id 0.
    EXPECT_EQ(-1, r->user_id);
    EXPECT_EQ(-1, r->vlan_id);
    EXPECT_EQ(0u, r->RND) << "authentication off";
    EXPECT_EQ(PING_TIMEOUT, r->min_round_time);
    EXPECT_EQ(1u, r->sq_raid);
    EXPECT_EQ(1u, r->remote_sq_raid);
    EXPECT_EQ(1u, r->sq_not_raid);
    EXPECT_EQ(1u, r->remote_sq_not_raid);
    EXPECT_EQ(0, r->max_links);
    EXPECT_EQ(0, r->ecc_authorized);
    EXPECT_EQ(-1, r->links[7].tun);

    testing::internal::CaptureStdout();
    Finish_Client(b);
    EXPECT_EQ("finish client 00000000000000b2 / 1\n", testing::internal::GetCapturedStdout());
    EXPECT_EQ(nullptr, qln_clients[b]);
    EXPECT_EQ(2, COUNT_CLIENTS);
    EXPECT_EQ(-1, Find_Client_By_ID(0xB2));
    Finish_Client(b);  // an empty slot: nothing happens
    EXPECT_EQ(2, COUNT_CLIENTS);

    EXPECT_EQ(1, Create_Client(0xD4, 0)) << "the freed slot first";
    EXPECT_EQ(3, max_clients);
    EXPECT_EQ(3, Create_Client(0xE5, 0));
    EXPECT_EQ(4, max_clients);
    EXPECT_EQ(3, Find_Client_By_ID(0xE5));
}

TEST_F(Registry, RandomValueOnlyWithAuthentication) {
    // Must be set before Create_Client, which picks RND while making the record; with the length
    // left as Init_Server leaves it, the test above finds RND 0.
    HASH_AUTH_LEN = 8;
    int a = Create_Client(1, 0), b = Create_Client(2, 0);
    EXPECT_NE(0u, qln_clients[a]->RND);
    EXPECT_NE(qln_clients[a]->RND, qln_clients[b]->RND);
}

TEST_F(Registry, ClientLogLines) {
    int s = Create_Client(0xAB, 0);
    Finish_Client(s);
    Clients_Log(0x0123456789ABCDEFULL, "AUTH 3 00010027 0302010a -1");
    std::string log = read_file(CLIENTS_LOG_FNAME);
    // The time fields are checked for their form only. The two groups, the 16-digit identifier and
    // the rest of the line, are what is compared with the expected lines.
    std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{9} \d{10,} ([0-9a-f]{16}) (.*))");
    std::vector<std::string> got;
    size_t pos = 0;
    while (pos < log.size()) {
        size_t nl = log.find('\n', pos);
        ASSERT_NE(std::string::npos, nl) << "every line ends with a line feed";
        std::smatch m;
        std::string l = log.substr(pos, nl - pos);
        ASSERT_TRUE(std::regex_match(l, m, line)) << l;
        got.push_back(m[1].str() + " " + m[2].str());
        pos = nl + 1;
    }
    std::vector<std::string> want = {"00000000000000ab START", "00000000000000ab STOP",
                                     "0123456789abcdef AUTH 3 00010027 0302010a -1"};
    EXPECT_EQ(want, got);

    // No name, or a file that cannot be made: nothing, and no failure.
    CLIENTS_LOG_FNAME[0] = 0;
    Clients_Log(1, "START");
    snprintf(CLIENTS_LOG_FNAME, sizeof(CLIENTS_LOG_FNAME), "%s", dir.file("missing/dir/log").c_str());
    Clients_Log(1, "START");
    EXPECT_EQ(log, read_file(dir.file("clients.log")));
}

TEST_F(Registry, ConnectionMapMatchesAllFiveFields) {
    int s = Create_Client(0x77, 0);
    IP_ETH_INFO info = outer();
    Update_IP_Info(s, 4, &info);
    EXPECT_EQ(1, COUNT_QLN_LINKS);
    int link = -1;
    EXPECT_EQ(s, Find_Client_By_IP(&info, &link));
    EXPECT_EQ(4, link);

    // Each row alters one part of the stored tuple. The last row keeps both port numbers but
    // exchanges them, which a comparison blind to order would accept.
    struct {
        const char *field;
        void (*change)(IP_ETH_INFO &);
    } rows[] = {
        {"src_addr", [](IP_ETH_INFO &i) { i.src_addr ^= 0x01000000; }},
        {"dst_addr", [](IP_ETH_INFO &i) { i.dst_addr ^= 0x00000100; }},
        {"src_port", [](IP_ETH_INFO &i) { i.src_port++; }},
        {"dst_port", [](IP_ETH_INFO &i) { i.dst_port--; }},
        {"proto", [](IP_ETH_INFO &i) { i.ip_proto = 6; }},
        {"ports swapped", [](IP_ETH_INFO &i) { std::swap(i.src_port, i.dst_port); }},
    };
    for (auto &r : rows) {
        IP_ETH_INFO other = info;
        r.change(other);
        link = -1;
        EXPECT_EQ(-1, Find_Client_By_IP(&other, &link)) << r.field;
        EXPECT_EQ(-1, link) << r.field;
    }

    // Updating the same 5-tuple moves it, it does not add an entry.
    int t = Create_Client(0x88, 0);
    // The tuple is the key, slot and link are its value, so this call overwrites slot 0, link 4
    // with slot 1, link 2.
    Update_IP_Info(t, 2, &info);
    EXPECT_EQ(1, COUNT_QLN_LINKS);
    EXPECT_EQ(t, Find_Client_By_IP(&info, &link));
    EXPECT_EQ(2, link);

    // An entry naming an empty slot, or a slot beyond max_clients, finds nothing.
    IP_ETH_INFO stale = outer(17, 45000);
    Update_IP_Info(500, 1, &stale);
    EXPECT_EQ(-1, Find_Client_By_IP(&stale, nullptr));
    qln_clients[7] = qln_clients[t];  // occupied, but above max_clients
    // max_clients is 2 at this point, so slot 7 lies outside the range although its pointer is
    // set. The pointer is cleared afterwards because slot t holds the same record.
    Update_IP_Info(7, 1, &stale);
    EXPECT_EQ(-1, Find_Client_By_IP(&stale, nullptr));
    qln_clients[7] = nullptr;
}

// Entries expire PING_TIMEOUT after their last use; one used every second
// lives on even when nothing refreshes it otherwise.
TEST_F(Registry, GarbageCollectionOfConnectionMap) {
    int s = Create_Client(0x99, 0);
    IP_ETH_INFO idle = outer(17, 41000), busy = outer(17, 42000);
    Update_IP_Info(s, 0, &idle);
    Update_IP_Info(s, 1, &busy);
    ASSERT_EQ(2, COUNT_QLN_LINKS);
    // Thirty-one steps of a second outlast PING_TIMEOUT. Each look-up of busy comes before the
    // collection and renews its time; idle keeps T0 and is too old by the end.
    for (int sec = 1; sec <= 31; sec++) {
        fake_clock_set(T0 + sec * 1000000ULL);
        EXPECT_EQ(s, Find_Client_By_IP(&busy, nullptr)) << "second " << sec;
        Collect_Garbage();
    }
    EXPECT_EQ(1, COUNT_QLN_LINKS);
    EXPECT_EQ(-1, Find_Client_By_IP(&idle, nullptr));
    EXPECT_EQ(s, Find_Client_By_IP(&busy, nullptr));

    // Exactly at the time-out an entry still lives; one microsecond later it goes.
    fake_clock_set(T0 + 31000000ULL + PING_TIMEOUT);
    // The last use of busy was the look-up at second 31, so its age is now exactly PING_TIMEOUT.
    // Removal needs a greater age, not an equal one.
    Collect_Garbage();
    EXPECT_EQ(1, COUNT_QLN_LINKS);
    fake_clock_advance(1);
    Collect_Garbage();
    EXPECT_EQ(0, COUNT_QLN_LINKS);
}

// Both routes have the same age, so both are expired at the second check, yet one call shortens
// the table by one. Two expired routes at the end therefore need two calls: 2 to 1 to 0.
TEST_F(Registry, GarbageCollectionTrimsOneExpiredRouteFromTheEnd) {
    int s = Create_Client(0x99, 0);
    Add_IP_Route(0x0100A8C0, s, T0);
    Add_IP_Route(0x0200A8C0, s, T0);
    ASSERT_EQ(2, max_ip_routes);
    fake_clock_set(T0 + IP_ROUTE_TIMEOUT - 1);
    Collect_Garbage();
    EXPECT_EQ(2, max_ip_routes);
    fake_clock_set(T0 + IP_ROUTE_TIMEOUT + 1);
    Collect_Garbage();
    EXPECT_EQ(1, max_ip_routes);
    Collect_Garbage();
    EXPECT_EQ(0, max_ip_routes);
}

TEST_F(Registry, AddressCacheKeys) {
    TAP_HW_ADDR = mac(0xEE);
    const uint64_t ip_key = 0x0500A8C0ULL | ARP_IP_KEY_BIT;  // 192.168.0.5
    Add_ARP(mac(1), 0xA);
    Add_ARP(ip_key, 0xB);
    Add_ARP(0x0500A8C0ULL, 0xC);  // the same 32 bits without the key bit: another key
    Add_ARP(TAP_HW_ADDR, 0xD);    // our own TAP address is never learnt
    // The own address is refused as the second argument too, so mac(2) stays unknown and three of
    // the five calls leave an entry.
    Add_ARP(mac(2), TAP_HW_ADDR);
    EXPECT_EQ(3, COUNT_ARP);
    EXPECT_EQ(0xAu, Find_ID_by_ARP(mac(1)));
    EXPECT_EQ(0xBu, Find_ID_by_ARP(ip_key));
    EXPECT_EQ(0xCu, Find_ID_by_ARP(0x0500A8C0ULL));
    // A look-up that finds nothing returns 0, so 0 cannot serve as the identifier of a learnt
    // client.
    EXPECT_EQ(0u, Find_ID_by_ARP(TAP_HW_ADDR));
    EXPECT_EQ(0u, Find_ID_by_ARP(mac(2)));
    EXPECT_EQ(0u, Find_ID_by_ARP(mac(3)));

    // A key maps to the client that last sent from it.
    Add_ARP(mac(1), 0xF);
    EXPECT_EQ(0xFu, Find_ID_by_ARP(mac(1)));
    EXPECT_EQ(3, COUNT_ARP);
    // Keys sharing a bucket (mod 4000) stay apart.
    Add_ARP(mac(1) + HASH_ARP, 0x10);
    // The key that is 4000 higher has the same remainder and lands in the same bucket, so the
    // look-up has to compare the full key.
    EXPECT_EQ(0xFu, Find_ID_by_ARP(mac(1)));
    EXPECT_EQ(0x10u, Find_ID_by_ARP(mac(1) + HASH_ARP));
}

// The sweep visits 66 buckets per call, so a full pass takes 61 calls; only
// entries older than ARP_TIMEOUT go.
TEST_F(Registry, AddressCacheSweep) {
    ARP_TIMEOUT = 100;
    // Adding 1000 * HASH_ARP leaves the remainder at k and keeps the first key from being 0: k =
    // 50 gives key 4000050 and bucket 50. 4000 buckets in steps of 50 make 80 entries.
    for (uint64_t k = 0; k < HASH_ARP; k += 50) Add_ARP(k + 1000 * HASH_ARP, 0x5);  // buckets 0, 50, 100, ...
    ASSERT_EQ(80, COUNT_ARP);
    // At exactly ARP_TIMEOUT an entry is still kept.
    fake_clock_set(T0 + 100 * 1000000ULL);
    // 60 calls cover 3960 buckets, which is too few; the 61st brings the total to 4026, so the
    // first 26 buckets are visited twice.
    for (int i = 0; i < 61; i++) Check_ARP();
    ASSERT_EQ(80, COUNT_ARP);
    ARP_CNT_START = 0;
    fake_clock_set(T0 + 101 * 1000000ULL);
    Add_ARP(10 * 50 + 1000 * HASH_ARP, 0x6);  // bucket 500 learnt again just now
    EXPECT_EQ(0, ARP_CNT_START);
    // Visits buckets 0 to 65, which hold two entries, so the count goes from 80 to 78. Learning
    // bucket 500 again renewed its time and owner without adding an entry.
    Check_ARP();
    EXPECT_EQ(66, ARP_CNT_START);
    EXPECT_EQ(78, COUNT_ARP) << "buckets 0 and 50";
    for (int i = 1; i < 61; i++) Check_ARP();
    EXPECT_EQ((61 * 66) % HASH_ARP, ARP_CNT_START);
    EXPECT_EQ(1, COUNT_ARP);
    EXPECT_EQ(0x6u, Find_ID_by_ARP(10 * 50 + 1000 * HASH_ARP));
}

TEST_F(Registry, FindClientForLocalTraffic) {
    int a = Create_Client(0xA, 0), b = Create_Client(0xB, 0);
    Add_ARP(mac(1), 0xA);
    Add_ARP(0x0700A8C0ULL | ARP_IP_KEY_BIT, 0xB);
    Add_ARP(mac(9), 0xDEAD);  // owner not connected

    // 14 is the length of an Ethernet header; 0x0800 and 0x0806 are the EtherTypes of IPv4 and
    // ARP. The destination MAC decides first. If it is unknown, ARP falls back to dst_addr and
    // IPv4 does not. A learnt MAC whose owner holds no slot gives -1.
    struct Row {
        const char *what;
        int eth_offset, eth_proto;
        uint64_t dst;
        uint32_t dst_addr;
        int want;
    } rows[] = {
        {"frame to a learnt MAC", 14, 0x0800, mac(1), 0, a},
        {"ARP to an unknown MAC: target address", 14, 0x0806, 0xFFFFFFFFFFFFULL, 0x0700A8C0, b},
        {"IPv4 to an unknown MAC", 14, 0x0800, 0xFFFFFFFFFFFFULL, 0x0700A8C0, -1},
        {"MAC of a client that is gone", 14, 0x0800, mac(9), 0, -1},
        {"MAC wins over the ARP target", 14, 0x0806, mac(1), 0x0700A8C0, a},
    };
    for (const Row &r : rows) {
        IP_ETH_INFO info;
        info.eth_offset = r.eth_offset;
        info.eth_proto = r.eth_proto;
        info.dst = r.dst;
        info.dst_addr = r.dst_addr;
        EXPECT_EQ(r.want, Find_Client(&info)) << r.what;
    }

    // Bare IP packets go by the client's own tunnel address or a learnt route.
    DISABLE_AUTO_ROUTE = 0;
    IP_ETH_INFO ip;
    ip.dst_addr = 0x0900A8C0;
    EXPECT_EQ(-1, Find_Client(&ip));
    Add_IP_Route(0x0900A8C0, b, T0);
    EXPECT_EQ(b, Find_Client(&ip));
    qln_clients[a]->modem_ip_addr = 0x0A00A8C0;
    qln_clients[a]->user_id = 0;  // admitted: only then its own address finds it
    qln_clients[a]->ecc_authorized = 1;
    ip.dst_addr = 0x0A00A8C0;
    EXPECT_EQ(a, Find_Client(&ip));
}

// Retiring a client drops what names its slot or identifier, so that the next
// client in the slot never gets the old client's traffic.
TEST_F(Registry, FinishDropsWhatNamesTheClient) {
    DISABLE_AUTO_ROUTE = 0;
    // Each client gets one entry in each of the three tables, so retiring a must remove exactly
    // one from each. The connection map and the routes hold the slot number, the address cache
    // holds the identifier.
    int a = Create_Client(0xA, 0), b = Create_Client(0xB, 0);
    IP_ETH_INFO ia = outer(17, 41000), ib = outer(17, 42000);
    Update_IP_Info(a, 0, &ia);
    Update_IP_Info(b, 0, &ib);
    Add_ARP(mac(1), 0xA);
    Add_ARP(mac(2), 0xB);
    Add_IP_Route(0x0100A8C0, a, T0);
    Add_IP_Route(0x0200A8C0, b, T0);

    testing::internal::CaptureStdout();
    Finish_Client(a);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(1, COUNT_QLN_LINKS);
    EXPECT_EQ(1, COUNT_ARP);
    EXPECT_EQ(0u, Find_ID_by_ARP(mac(1)));
    EXPECT_EQ(-1, Get_IP_Route(0x0100A8C0));
    // The new route takes the record that was freed, so the table still ends at 2; had the old
    // record been kept, it would grow to 3.
    Add_IP_Route(0x0300A8C0, b, T0);
    EXPECT_EQ(2, max_ip_routes) << "the retired client's route record is free for reuse";

    // The new client has another identifier but the same slot number, the case in which a leftover
    // map entry or route would lead to the wrong client.
    int c = Create_Client(0xC, 0);
    ASSERT_EQ(a, c) << "the slot is reused";
    EXPECT_EQ(-1, Find_Client_By_IP(&ia, nullptr));
    IP_ETH_INFO to_old;
    to_old.dst_addr = 0x0100A8C0;
    EXPECT_EQ(-1, Find_Client(&to_old));
    // The other client is untouched.
    EXPECT_EQ(b, Find_Client_By_IP(&ib, nullptr));
    EXPECT_EQ(0xBu, Find_ID_by_ARP(mac(2)));
    EXPECT_EQ(b, Get_IP_Route(0x0200A8C0));
}

// --- Users file --------------------------------------------------------------

TEST_F(Registry, UsersFileLines) {
    write_file(dir.file("users"),
               "# the clients\n"
               "5 key5 12\n"
               "6\tkey6\n"
               "#7 key7\n"
               "0 key0\n"
               "-3 keyneg\n"
               "8\n"
               "\n"
               "12abc key12\n"
               "   9    key9   33   further words\n"
               "10 key10 x\n");
    Reload_Clients(dir.file("users").c_str());
    // Skipped lines leave no gap, so the entries follow file order. An absent VLAN is stored as
    // -1, but the word x is read as a number and gives 0; 12abc is read up to its first letter and
    // gives 12.
    struct {
        int number, vlan;
        const char *key;
    } want[] = {{5, 12, "key5"}, {6, -1, "key6"}, {12, -1, "key12"}, {9, 33, "key9"}, {10, 0, "key10"}};
    ASSERT_EQ(5, max_client_auth);
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(want[i].number, client_auth[i].client_number) << i;
        EXPECT_EQ(want[i].vlan, client_auth[i].vlan_id) << i;
        EXPECT_EQ(md5_hash_64(want[i].key, (int)strlen(want[i].key)), client_auth[i].hash) << i;
    }
}

TEST_F(Registry, UsersFileLimits) {
    std::string text;
    for (int i = 1; i <= 2000; i++) text += std::to_string(i) + " key" + std::to_string(i) + "\n";
    write_file(dir.file("many"), text);
    Reload_Clients(dir.file("many").c_str());
    ASSERT_EQ(MAX_CLIENT_AUTH, max_client_auth);
    EXPECT_EQ(1, client_auth[0].client_number);
    EXPECT_EQ(1024, client_auth[1023].client_number);

    // Missing file and empty name: the table in force stays.
    Reload_Clients(dir.file("absent").c_str());
    EXPECT_EQ(MAX_CLIENT_AUTH, max_client_auth);
    Reload_Clients("");
    Reload_Clients(nullptr);
    EXPECT_EQ(MAX_CLIENT_AUTH, max_client_auth);

    // A line longer than 498 characters reads on as a further line.
    std::string key(496, 'k');
    // The number, a blank and 496 letters k make 498 characters, which is the first piece. The
    // second piece starts with z, so it has no client number and gives no entry, and its 7 does
    // not become a VLAN.
    write_file(dir.file("long"), "1 " + key + std::string(100, 'z') + " 7\n2 short\n");
    Reload_Clients(dir.file("long").c_str());
    ASSERT_EQ(2, max_client_auth);
    EXPECT_EQ(md5_hash_64(key.data(), 496), client_auth[0].hash);
    EXPECT_EQ(-1, client_auth[0].vlan_id);
    EXPECT_EQ(2, client_auth[1].client_number);

    // An empty file empties the table.
    write_file(dir.file("empty"), "");
    // A readable file without lines is a valid empty list and replaces the table, unlike the
    // absent file above. The check then finds no client, even for answer 0 with RND 0.
    Reload_Clients(dir.file("empty").c_str());
    EXPECT_EQ(0, max_client_auth);
    int n = 99, v = 99;
    EXPECT_EQ(0, Check_Auth_Client(&n, 0, 0, &v));
}

TEST_F(Registry, EndlessOrSpecialUsersFileKeepsTheTableInForce) {
    write_file(dir.file("users"), "5 key5 12\n6 key6\n");
    Reload_Clients(dir.file("users").c_str());
    ASSERT_EQ(2, max_client_auth);
    EndlessFiles endless(dir.path);
    for (const auto &e : endless.entries) {
        testing::internal::CaptureStderr();
        Reload_Clients(e.path.c_str());
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "users file " + e.path + e.refusal);
        EXPECT_EQ(2, max_client_auth) << e.path;
        EXPECT_EQ(6, client_auth[1].client_number) << e.path;
    }
}

TEST_F(Registry, UsersFileBinaryGarbage) {
    std::string junk;
    // A fixed seed gives the same bytes on every run. Unsigned arithmetic wraps at 32 bits, and
    // the bits from 16 up are used because the low bits of such a generator repeat after short
    // periods.
    uint32_t x = 12345;
    for (int i = 0; i < 200000; i++) {
        x = x * 1103515245 + 12345;
        junk.push_back((char)(x >> 16));
    }
    junk += "\n77 good-key 4\n";
    write_file(dir.file("junk"), junk);
    Reload_Clients(dir.file("junk").c_str());
    // Junk may happen to form acceptable lines, so only the bounds of the count are fixed. The
    // last entry being 77 shows that reading reached the end of the file before the table was
    // full.
    ASSERT_GE(max_client_auth, 1);
    ASSERT_LE(max_client_auth, MAX_CLIENT_AUTH);
    for (int i = 0; i < max_client_auth; i++) EXPECT_GT(client_auth[i].client_number, 0) << i;
    EXPECT_EQ(77, client_auth[max_client_auth - 1].client_number);
    EXPECT_EQ(4, client_auth[max_client_auth - 1].vlan_id);
}

TEST_F(Registry, KeyCheckFirstMatchAndNoAnswerInLog) {
    write_file(dir.file("users"), "3 shared 30\n4 shared 40\n5 other\n");
    Reload_Clients(dir.file("users").c_str());
    LOG_LEVEL = 5;
    snprintf(LOG_NAME, sizeof(LOG_NAME), "%s", dir.file("braidhub").c_str());

    const uint64_t RND = 0x0123456789ABCDEFULL;
    int number = -9, vlan = -9;
    uint64_t answer = key_answer("shared", RND);
    ASSERT_EQ(1, Check_Auth_Client(&number, answer, RND, &vlan));
    EXPECT_EQ(3, number) << "file order: the first entry wins";
    EXPECT_EQ(30, vlan);

    number = vlan = -9;
    // One flipped bit and an answer made for another RND are both refused, and neither refusal
    // writes to number or vlan.
    EXPECT_EQ(0, Check_Auth_Client(&number, answer ^ 1, RND, &vlan));
    EXPECT_EQ(0, Check_Auth_Client(&number, key_answer("shared", RND + 1), RND, &vlan)) << "bound to RND";
    EXPECT_EQ(-9, number);
    EXPECT_EQ(-9, vlan);
    EXPECT_EQ(1, Check_Auth_Client(&number, key_answer("other", RND), RND, &vlan));
    EXPECT_EQ(5, number);
    EXPECT_EQ(-1, vlan);

    // The log names RND and the number, never the answer.
    std::string log;
    DIR *d = opendir(dir.path.c_str());
    ASSERT_NE(nullptr, d);
    for (struct dirent *e = readdir(d); e != nullptr; e = readdir(d))
        if (strncmp(e->d_name, "braidhub-", 9) == 0) log += read_file(dir.file(e->d_name));
    closedir(d);
    char hex[17];
    snprintf(hex, sizeof(hex), "%016llx", (unsigned long long)answer);
    // The 3 is the number of the accepted client. The refused answer is searched for as well,
    // because a failed check could log it too.
    EXPECT_NE(std::string::npos, log.find("check hash 0123456789abcdef 3")) << log;
    EXPECT_EQ(std::string::npos, log.find(hex)) << log;
    snprintf(hex, sizeof(hex), "%016llx", (unsigned long long)(answer ^ 1));
    EXPECT_EQ(std::string::npos, log.find(hex)) << log;
}
