// Control loop: the cycle's decay factor, connection time-outs and due
// acknowledgements, retirement of silent clients and the shrinking of the
// client table, the status line, and the periodic steps (sweeps, fragment
// expiry, users file).  Time comes from the test clock; what is sent is read
// back from a socketpair uplink, what is printed from a captured stdout.
#include "tunnel/control_loop.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bonding/raid.h"
#include "bonding/route_select.h"
#include "capture_fixture.h"
#include "config/settings.h"
#include "devices/qln_link.h"
#include "packet/ip_fragments.h"
#include "runtime/functions.h"
#include "runtime/globals.h"
#include "support/fake_clock.h"
#include "support/packet_builders.h"
#include "tunnel/server.h"
#include "tunnel_fixture.h"

namespace {

// Times are unsigned microseconds, so an age larger than the start would wrap to a huge value.
// From 1000 s, tests can subtract CLIENT_DEAD_TIME + 1 and still get a real moment in the past.
const uint64_t T0 = 1000ULL * 1000000ULL;  // 1000 s: room for ages before it
const uint64_t CYCLE = 10000;              // the default cycle, us

// Everything written to stdout between start() and stop().
struct StdoutCapture {
    // -1 means no capture is running. The destructor relies on this to know whether standard
    // output still has to be put back.
    int saved = -1;
    FILE *tmp = nullptr;
    // The swap is made on descriptor 1, not on the stdio stream, so text from other threads of the
    // process is caught too. The flush comes first because text still buffered from before would
    // otherwise land in the capture.
    void start() {
        fflush(stdout);
        tmp = tmpfile();
        ASSERT_NE(tmp, nullptr);
        saved = dup(1);
        dup2(fileno(tmp), 1);
    }
    std::string stop() {
        // Text printed during the capture may still sit in the stdio buffer. It must be flushed
        // while descriptor 1 points at the temporary file, or it would go to the real output and
        // be missing from the result.
        fflush(stdout);
        dup2(saved, 1);
        close(saved);
        saved = -1;
        std::string s;
        // Descriptor 1 was a duplicate of this file's descriptor and shares its offset, which the
        // writes left at the end. Without the rewind the read loop would find nothing.
        rewind(tmp);
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), tmp)) > 0) s.append(buf, n);
        fclose(tmp);
        tmp = nullptr;
        return s;
    }
    // A failed ASSERT returns from the test before stop() is called. Restoring here keeps the
    // output of later tests, and the test runner's own report, from vanishing into the temporary
    // file.
    ~StdoutCapture() {
        if (saved >= 0) stop();
    }
};

// Returns the lines that contain needle, without their line feeds and in order. A last line with
// no line feed counts as well: for "a\nb" the second search finds no '\n', so end becomes 3, "b"
// is examined, and pos = 4 ends the loop.
std::vector<std::string> lines_with(const std::string &text, const char *needle) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        if (line.find(needle) != std::string::npos) out.push_back(line);
        pos = end + 1;
    }
    return out;
}

// The search resumes one character after each hit, so overlapping matches would be counted
// separately. The needles used here cannot overlap themselves.
int count_of(const std::string &s, const char *needle) {
    int n = 0;
    for (size_t p = s.find(needle); p != std::string::npos; p = s.find(needle, p + 1)) n++;
    return n;
}

class ControlLoopTest : public ::testing::Test {
  protected:
    // The state that one control cycle hands to the next: when the last cycle, the last sweep and
    // the last read of the users file took place. Control_Cycle updates it through the pointer, so
    // successive cycle_at calls in a test build on each other.
    CONTROL_TIMES times;

    void SetUp() override {
        fake_clock_set(T0);
        // With all three stamps at the current time nothing is due at first. A test makes a
        // periodic step due by moving the clock forward or a stamp back.
        times.last_time = times.last_garbage_time = times.last_customers_time = T0;
    }
    // An admitted client whose links all answered pings just now on both transports.
    int add_client(uint64_t id, int links) {
        int slot = Create_Client(id, 0);
        EXPECT_GE(slot, 0);
        QLN_CLIENT *c = qln_clients[slot];
        c->ecc_authorized = 1;
        c->user_id = 0;
        c->max_links = links;
        for (int i = 0; i < links; i++) {
            QLN_LINK &l = c->links[i];
            // Both transports must look alive. A ping stamp of 0 would be 1000 s old at T0, far
            // past PING_TIMEOUT, and the first check would clear the connection before the test
            // got to its point.
            l.tcp_state = l.udp_state = LINK_ESTABLISHED;
            l.conn_tcp.ts_last_ping_recv = l.conn_udp.ts_last_ping_recv = microtime();
        }
        return slot;
    }
    // Runs the per-client step alone, with the main lock held around it. The decay factor is
    // passed in directly: 1.0 leaves the speeds as the test set them. cycle_at, by contrast, calls
    // Control_Cycle without taking the lock.
    void check(int slot, uint64_t ct, float diff_time) {
        main_lock();
        Check_Client(slot, ct, diff_time);
        main_unlock();
    }
    // The clock and the argument get the same value, so code that reads the clock itself and code
    // that uses the passed time agree on the moment.
    void cycle_at(uint64_t t) {
        fake_clock_set(t);
        Control_Cycle(&times, t);
    }
};

// The factor is 1 minus the elapsed time in seconds, and never below 0. So 10000 us gives 0.99 and
// 500000 us gives 0.5, while 5 s gives 0 and not -4, which would turn speeds negative.
TEST_F(ControlLoopTest, FadeFactorFromTheTimeSinceThePreviousCycle) {
    struct Row {
        uint64_t dt_us;
        float factor;
    } rows[] = {
        {0, 1.0f}, {CYCLE, 0.99f}, {500000, 0.5f}, {1000000, 0.0f}, {1000001, 0.0f}, {5000000, 0.0f},
    };
    for (const Row &r : rows) EXPECT_FLOAT_EQ(Fade_Factor(T0 + r.dt_us, T0), r.factor) << r.dt_us;
}

TEST_F(ControlLoopTest, CycleDecaysTheLinksByTheClock) {
    int slot = add_client(1, 1);
    QLN_LINK &l = qln_clients[slot]->links[0];
    l.download_speed = 1000;
    // One default cycle has the factor 0.99, so 1000 becomes 990. The cycle also has to move
    // last_time on, or the next one would count the same time again.
    cycle_at(T0 + CYCLE);
    EXPECT_FLOAT_EQ(l.download_speed, 990);
    EXPECT_EQ(times.last_time, T0 + CYCLE);

    l.download_speed = 1000;
    l.upload_speed = 500;
    // Without the lower bound the factor would be -0.5 and the download speed -500. At 0 the old
    // measurements are simply forgotten, and the client's total follows its links.
    cycle_at(T0 + CYCLE + 1500000);  // a stall of 1.5 s
    EXPECT_EQ(l.download_speed, 0);
    EXPECT_EQ(l.upload_speed, 0);
    EXPECT_EQ(qln_clients[slot]->total_upload_speed, 0);
}

// The limit is strict: a connection exactly PING_TIMEOUT old is kept and one microsecond more
// clears it. The two transports of a link time out independently, and clearing one must not touch
// a field of the other.
TEST_F(ControlLoopTest, SilentConnectionIsClearedTheOtherKept) {
    struct Row {
        int proto;     // the connection that stops answering
        uint64_t age;  // us since its last ping response
        int state;     // its state before the cycle
        bool cleared;
    } rows[] = {
        {6, PING_TIMEOUT, LINK_ESTABLISHED, false},
        {6, PING_TIMEOUT + 1, LINK_ESTABLISHED, true},
        {17, PING_TIMEOUT + 1, LINK_ESTABLISHED | LINK_CONNECTED, true},
        {17, PING_TIMEOUT - 1, LINK_ESTABLISHED, false},
        {6, PING_TIMEOUT + 1, LINK_CONNECTED, false},  // not established: nothing to time out
    };
    int slot = add_client(1, 1);
    QLN_LINK &l = qln_clients[slot]->links[0];
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << "proto " << r.proto << " age " << r.age << " state " << r.state);
        const uint64_t ct = T0 + 100000000;
        fake_clock_set(ct);
        QLN_CONNECTION &silent = *Link_Connection(&l, r.proto);
        QLN_CONNECTION &other = *Link_Connection(&l, r.proto == 6 ? 17 : 6);
        // The states are members of the link and not of its connections, so they have to be picked
        // by protocol separately from the connection records.
        int &silent_state = r.proto == 6 ? l.tcp_state : l.udp_state;
        int &other_state = r.proto == 6 ? l.udp_state : l.tcp_state;
        // Both connections get the same non-zero values. After the check, a zero on one side and
        // the old value on the other shows exactly which of them was cleared.
        for (QLN_CONNECTION *c : {&silent, &other}) {
            c->current_remote_address = tf::CLIENT_ADDR;
            c->remote_port = 40000;
            c->local_bytes_sent = 7000;
            c->ping_time = 20000;
            // ts_data is written only after the ring has been taken. A connection kept by the
            // previous row still holds its ring, so this call must also succeed when repeated.
            ASSERT_TRUE(Connection_Take_Ring(c));
            c->ts_data[3] = 99;
        }
        silent_state = r.state;
        other_state = LINK_ESTABLISHED;
        silent.ts_last_ping_recv = ct - r.age;
        other.ts_last_ping_recv = ct - 1000;
        // The row's time is 100 s after the client was added, beyond CLIENT_DEAD_TIME. Fresh
        // activity keeps the client itself alive, so only the connection time-out is under test.
        qln_clients[slot]->last_activity_time = ct;

        check(slot, ct, 1.0f);
        if (r.cleared) {
            // The whole state goes back to inactive, not just the established bit: the row that
            // also has LINK_CONNECTED set must lose both.
            EXPECT_EQ(silent_state, LINK_INACTIVE);
            EXPECT_EQ(silent.current_remote_address, 0u);
            EXPECT_EQ(silent.remote_port, 0);
            EXPECT_EQ(silent.local_bytes_sent, 0u);
            EXPECT_EQ(silent.ping_time, 0u);
            EXPECT_EQ(silent.ts_last_ping_recv, 0u);
            EXPECT_EQ(silent.ts_data[3], 0u);
        } else {
            EXPECT_EQ(silent_state, r.state);
            EXPECT_EQ(silent.current_remote_address, tf::CLIENT_ADDR);
            EXPECT_EQ(silent.local_bytes_sent, 7000u);
        }
        EXPECT_EQ(other_state, LINK_ESTABLISHED);
        EXPECT_EQ(other.current_remote_address, tf::CLIENT_ADDR);
        EXPECT_EQ(other.local_bytes_sent, 7000u);
        EXPECT_EQ(other.ts_data[3], 99u);
    }
}

TEST_F(ControlLoopTest, DueAcknowledgementsGoOutAfterTheInterval) {
    tf::Uplink up;
    up.open();
    struct Row {
        int proto;
        // Signed, so that a row can place the last acknowledgement in the future. With -5000 the
        // stamp is ct + 5000, and a plain unsigned ct - stamp would wrap to a huge age and send a
        // second acknowledgement at once.
        int64_t since_last_ack;  // negative: sent after the cycle read the clock
        int need;
        uint32_t remote;  // 0: nowhere to send it yet
        bool sent;
    } rows[] = {
        {17, (int64_t)ACK_INTERVAL + 1, 1, tf::CLIENT_ADDR, true},
        {6, (int64_t)ACK_INTERVAL + 1, 1, tf::CLIENT_ADDR, true},
        {17, (int64_t)ACK_INTERVAL, 1, tf::CLIENT_ADDR, false},     // not yet past the interval
        {6, (int64_t)ACK_INTERVAL + 1, 0, tf::CLIENT_ADDR, false},  // nothing due
        {6, -5000, 1, tf::CLIENT_ADDR, false},                      // just sent on another thread
        {17, (int64_t)ACK_INTERVAL + 1, 1, 0, false},               // stays due
    };
    int slot = add_client(1, 1);
    QLN_LINK &l = qln_clients[slot]->links[0];
    l.tun = 0;
    l.link_type = LINK_TYPE_TUN;
    l.local_address = tf::SERVER_ADDR;
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << "proto " << r.proto << " since " << r.since_last_ack << " need " << r.need
                                        << " remote " << r.remote);
        const uint64_t ct = T0 + 1000000;
        fake_clock_set(ct);
        // Every row starts with both connections reachable and with nothing due. Only the one
        // connection changed below can send, so a packet on the uplink can have just one cause.
        for (int proto : {6, 17}) {
            QLN_CONNECTION *c = Link_Connection(&l, proto);
            c->ts_last_ping_recv = ct;
            c->local_port = tf::SERVER_PORT;
            c->remote_port = tf::CLIENT_PORT;
            c->current_remote_address = tf::CLIENT_ADDR;
            c->need_send_ack = 0;
            c->ts_last_ack_sent = ct;
        }
        QLN_CONNECTION *c = Link_Connection(&l, r.proto);
        c->need_send_ack = r.need;
        c->ts_last_ack_sent = (uint64_t)((int64_t)ct - r.since_last_ack);
        c->current_remote_address = r.remote;

        check(slot, ct, 1.0f);
        std::vector<tf::Sent> out = up.take();
        if (r.sent) {
            ASSERT_EQ(out.size(), 1u);
            EXPECT_EQ(out[0].proto, r.proto);
            // The acknowledgement has the minimum length and its command in the first payload
            // byte. Sending it clears the due flag and stamps the cycle's time, which starts the
            // next interval.
            ASSERT_EQ(out[0].payload_len(), QLN_MIN_LEN_ACK);
            EXPECT_EQ(out[0].payload()[0], QLN_CMD_DATA_ACK);
            EXPECT_EQ(c->need_send_ack, 0);
            EXPECT_EQ(c->ts_last_ack_sent, ct);
        } else {
            EXPECT_TRUE(out.empty());
            EXPECT_EQ(c->need_send_ack, r.need);
        }
    }

    // The one that could not be sent goes out once the client's address is known.
    QLN_CONNECTION *c = &l.conn_udp;
    // This relies on the last table row, whose UDP acknowledgement had no address to go to and
    // therefore stayed due. A row added after it would reset the flag and break this part.
    ASSERT_EQ(c->need_send_ack, 1);
    c->current_remote_address = tf::CLIENT_ADDR;
    check(slot, T0 + 1000000 + CYCLE, 1.0f);
    EXPECT_EQ(up.take().size(), 1u);
    EXPECT_EQ(c->need_send_ack, 0);
}

// Only pings count as a sign of life here. Traffic that matches the address map each second must
// not prolong the client, which stays through second 40 and is retired by the cycle at second 41.
TEST_F(ControlLoopTest, ClientSilentForTheDeadTimeIsRetiredWhateverItsData) {
    int slot = add_client(0x42, 1);
    IP_ETH_INFO info = tf::outer(17);
    Update_IP_Info(slot, 0, &info);
    // Data keeps matching the connection map every second, but no ping comes.
    for (int s = 1; s <= 45; s++) {
        uint64_t t = T0 + (uint64_t)s * 1000000;
        fake_clock_set(t);
        IP_ETH_INFO in = tf::outer(17);
        int link = -1;
        // The lookup runs before the cycle. At second 41 it therefore still finds the client which
        // that cycle then retires, and from second 42 on it returns -1.
        int found = Find_Client_By_IP(&in, &link);
        cycle_at(t);
        if (t <= T0 + CLIENT_DEAD_TIME) {
            ASSERT_EQ(found, slot) << s;
            ASSERT_NE(qln_clients[slot], nullptr) << s;
        } else {
            EXPECT_EQ(qln_clients[slot], nullptr) << s;
            EXPECT_EQ(found, s == 41 ? slot : -1) << s;  // the map entry went with the client
        }
    }
    EXPECT_EQ(max_clients, 0);
}

// Finishing a client leaves max_clients alone; the cycle lowers it. Slot 2 is already empty and
// slot 3 is retired within the cycle, so the bound must step back over both, from 4 to 2.
TEST_F(ControlLoopTest, ClientTableShrinksWithinTheCycle) {
    for (int i = 0; i < 4; i++) ASSERT_EQ(add_client(0x100 + i, 1), i);
    Finish_Client(2);
    ASSERT_EQ(max_clients, 4);
    // One microsecond past the dead time, the smallest age at which a client is retired.
    qln_clients[3]->last_activity_time = T0 - CLIENT_DEAD_TIME - 1;
    StdoutCapture cap;
    cap.start();
    cycle_at(T0);
    std::string out = cap.stop();
    EXPECT_EQ(qln_clients[3], nullptr);
    EXPECT_NE(out.find("finish client 0000000000000103 / 3"), std::string::npos) << out;
    EXPECT_EQ(max_clients, 2);  // just above slot 1, the highest occupied
    EXPECT_NE(qln_clients[0], nullptr);
    EXPECT_NE(qln_clients[1], nullptr);

    // The lowest slots retired in one cycle: the table empties.
    qln_clients[0]->last_activity_time = qln_clients[1]->last_activity_time = T0 - CLIENT_DEAD_TIME - 1;
    // Both clients are retired and the bound reaches 0 in this same cycle. It must not take a
    // further cycle for the table to shrink.
    cycle_at(T0 + CYCLE);
    EXPECT_EQ(max_clients, 0);
}

TEST_F(ControlLoopTest, StatusLineLayout) {
    PRINT_INFO = 1;
    SPLIT_TCP_SESSIONS = SPLIT_SESSIONS_SEPARATELY;
    int slot = add_client(1, 2);
    QLN_CLIENT *c = qln_clients[slot];
    QLN_LINK &l = c->links[0];
    // Speeds are bytes per second and the line shows units of 1024 bits: 128000 * 8 / 1024 = 1000,
    // and 1280 bytes of drops give 10. The other speeds and limits follow the same rule, for
    // example 192000 gives 1500.
    l.upload_speed = 128000;  // 1000 kbit/s
    l.upload_drops = l.upload_drops_last = 1280;
    l.upload_real_speed = 64000;
    l.download_speed = 256000;
    l.download_drops = 12.9f;  // falls by 0.1 in the cycle: 0.1 kbit/s
    l.upload_speed_limit = 192000;
    l.download_speed_limit = 320000;
    l.conn_tcp.ping_time = 40000;  // delay 20 ms
    l.conn_udp.ping_time = 60000;  // delay 30 ms
    // The gap adds sent minus received over both transports: (5000 - 1000) + (3999 - 0) = 7999,
    // printed as 7 because the fraction is cut and not rounded up.
    l.conn_udp.local_bytes_sent = 5000;
    l.conn_udp.local_bytes_recv = 1000;
    l.conn_tcp.local_bytes_sent = 3999;
    recovery_raid_packets = 5;

    StdoutCapture cap;
    cap.start();
    // The client's T takes the real wall clock, not the test clock. Reading the time on both sides
    // allows for a second boundary falling inside the call.
    time_t before = time(nullptr);
    check(slot, T0, 1.0f);  // no decay: the values stay as set
    time_t after = time(nullptr);
    std::string out = cap.stop();
    EXPECT_EQ(out,
              "(up= 1000 dr=  10 ur=  500 dn= 2000 dr= 0.1 um= 1500 dm= 2500 delay=  30/  60 gap=   7) "
              "(up=    0 dr=   0 ur=    0 dn=    0 dr= 0.0 um=    0 dm=    0 delay=   0/   0 gap=   0) "
              " sess:  0/3 (  1.0/  2.0) rec=5\n");
    // Printing the rebuild count also resets it, so each line reports only what happened since the
    // one before.
    EXPECT_EQ(recovery_raid_packets, 0);
    EXPECT_GE(c->T, before);
    EXPECT_LE(c->T, after);

    // Nothing is printed without PRINT_INFO.
    PRINT_INFO = 0;
    // Resetting T removes the once-per-second limit. Silence can then only come from PRINT_INFO
    // being 0.
    c->T = 0;
    cap.start();
    check(slot, T0 + CYCLE, 1.0f);
    EXPECT_EQ(cap.stop(), "");
}

TEST_F(ControlLoopTest, OneStatusLinePerClientPerSecond) {
    PRINT_INFO = 1;
    add_client(1, 1);  // its lines have one link group
    add_client(2, 2);  // and these two
    recovery_raid_packets = 7;
    StdoutCapture cap;
    cap.start();
    time_t before = time(nullptr);
    // A hundred cycles cover one second of test time but usually far less real time, and the limit
    // on status lines goes by real time.
    for (int i = 1; i <= 100; i++) cycle_at(T0 + (uint64_t)i * CYCLE);
    time_t after = time(nullptr);
    std::string out = cap.stop();

    std::vector<std::string> lines = lines_with(out, " sess: ");
    int one = 0, two = 0;
    for (const std::string &line : lines) {
        // A line carries no client identity, so the number of link groups tells the two clients
        // apart. That is why they were given different link counts.
        int groups = count_of(line, "(up=");
        if (groups == 1) one++;
        if (groups == 2) two++;
    }
    EXPECT_EQ(one + two, (int)lines.size()) << out;
    // Counts the wall-clock seconds touched, both ends included: a run within one second allows
    // one line per client, and a run from second 100 to 101 allows two.
    const int seconds = (int)(after - before) + 1;  // real seconds the cycles spanned
    EXPECT_GE(one, 1) << out;
    EXPECT_GE(two, 1) << out;
    EXPECT_LE(one, seconds) << out;
    EXPECT_LE(two, seconds) << out;
    // Rebuilds are counted for all clients: the first line reports them, the
    // second, of the other client, starts again from 0.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_NE(lines[0].find("rec=7"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("rec=0"), std::string::npos) << lines[1];
}

TEST_F(ControlLoopTest, SweepsRunOncePerGarbageInterval) {
    int slot = add_client(1, 1);
    IP_ETH_INFO info = tf::outer(17);
    Update_IP_Info(slot, 0, &info);
    // The later checks compare against this starting count, so they do not depend on how many map
    // entries one update creates.
    const int entries = COUNT_QLN_LINKS;
    ASSERT_GE(entries, 1);
    ARP_CNT_START = 0;

    // The entry is past its time-out, but the sweep is not due yet.
    const uint64_t t1 = T0 + PING_TIMEOUT + 1;
    // Retiring a client also removes its map entries. Fresh activity rules that out, so a falling
    // count can only come from the sweep.
    qln_clients[slot]->last_activity_time = t1;
    times.last_time = t1 - CYCLE;
    // Exactly one interval has passed, which is not enough because the comparison is strict. The
    // next cycle, one microsecond later, does the sweep and stamps its own time.
    times.last_garbage_time = t1 - GARBAGE_INTERVAL;
    cycle_at(t1);
    EXPECT_EQ(COUNT_QLN_LINKS, entries);
    EXPECT_EQ(ARP_CNT_START, 0);
    EXPECT_EQ(times.last_garbage_time, t1 - GARBAGE_INTERVAL);

    cycle_at(t1 + 1);
    EXPECT_EQ(COUNT_QLN_LINKS, entries - 1);
    EXPECT_EQ(ARP_CNT_START, ARP_CHECK_BUCKETS);  // the address cache had its partial sweep
    EXPECT_EQ(times.last_garbage_time, t1 + 1);
}

TEST_F(ControlLoopTest, ExpiredFragmentsAreDroppedByTheCycles) {
    pb::Ip ip;
    ip.src = pb::ip4(172, 16, 0, 1);
    ip.dst = pb::ip4(172, 16, 0, 2);
    ip.id = 0x77;
    // The 600 payload bytes plus the 8-byte UDP header make 608, which splits at 304 into two
    // fragments. Only the first is used, so the datagram can never be completed and must wait in
    // the pool.
    pb::Bytes first = pb::fragment(pb::udp(ip, 1111, 2222, pb::payload_bytes(600)), 304)[0];
    std::vector<uint8_t> buf(22 + 20 + IP_FRAGMENTS_MAX_PAYLOAD);
    memcpy(buf.data(), first.data(), first.size());
    IP_ETH_INFO pi;
    ASSERT_EQ(process_ip_pkt(buf.data(), (int)first.size(), &pi, 0), 256);
    ASSERT_EQ(ip_fragments.Assembly(buf.data(), pi), 0);
    ASSERT_EQ(COUNT_IP_FRAGMENTS, 1);

    // Each cycle looks at one part of the pool, so a whole pass takes
    // IP_FRAGMENTS_POOL_SIZE / IP_FRAGMENTS_SWEEP cycles.
    const int pass = IP_FRAGMENTS_POOL_SIZE / IP_FRAGMENTS_SWEEP;
    // The time starts past the expiry, so the first cycle to reach the right part of the pool
    // drops the fragment. One full pass is enough wherever it was stored.
    uint64_t t = T0 + IP_FRAGMENTS_EXPIRE + 1;
    for (int i = 0; i < pass && COUNT_IP_FRAGMENTS > 0; i++) {
        t += CYCLE;
        cycle_at(t);
    }
    EXPECT_EQ(COUNT_IP_FRAGMENTS, 0);
}

TEST_F(ControlLoopTest, UsersFileIsReadAgainEachInterval) {
    tf::TempDir dir;
    std::string users = dir.file("users");
    tf::write_file(users, "1 alpha\n");
    snprintf(HASH_AUTH_FILE, sizeof(HASH_AUTH_FILE), "%s", users.c_str());
    max_client_auth = 0;

    cycle_at(T0 + RELOAD_CUSTOMERS_INTERVAL);
    EXPECT_EQ(max_client_auth, 0);
    // The read happens here, at interval + 10000 us, because the cycle before was exactly at the
    // limit and not past it. The next interval counts from this moment.
    cycle_at(T0 + RELOAD_CUSTOMERS_INTERVAL + CYCLE);
    EXPECT_EQ(max_client_auth, 1);

    tf::write_file(users, "1 alpha\n2 beta 7\n");
    cycle_at(T0 + 2 * RELOAD_CUSTOMERS_INTERVAL);  // the interval started again at the read
    EXPECT_EQ(max_client_auth, 1);
    // At twice the interval only RELOAD_CUSTOMERS_INTERVAL - 10000 us had passed since the read,
    // too little. Two cycles later it is the interval + 10000 us, and the changed file is read.
    cycle_at(T0 + 2 * RELOAD_CUSTOMERS_INTERVAL + 2 * CYCLE);
    ASSERT_EQ(max_client_auth, 2);
    EXPECT_EQ(client_auth[1].client_number, 2);
    EXPECT_EQ(client_auth[1].vlan_id, 7);
}

TEST_F(ControlLoopTest, HeldPacketIsReleasedByTheCycle) {
    LocalCapture local;
    ASSERT_TRUE(local.open());
    PACKETS_MANDATORY_DELAY = 0;
    int slot = add_client(1, 1);
    QLN_CLIENT *c = qln_clients[slot];
    // Each packet is filled with its own sequence number, so the first byte of a delivered packet
    // tells which one it is.
    uint8_t p1[40], p3[40];
    memset(p1, 1, sizeof(p1));
    memset(p3, 3, sizeof(p3));
    c->write_tap_sort(p1, sizeof(p1), 2, 1, T0, 0, 17, 0, 1);
    c->write_tap_sort(p3, sizeof(p3), 2, 3, T0, 0, 17, 0, 3);  // 2 is missing
    ASSERT_EQ(local.take_tun().size(), 1u);

    // Packet 2 never arrives and no further packet is written. Only the cycle can give up waiting
    // and let packet 3 go, once FLUSH_SORT_DELAY_MAX has passed.
    cycle_at(T0 + FLUSH_SORT_DELAY_MAX + 2 * CYCLE);
    auto out = local.take_tun();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0][0], 3);
}

TEST_F(ControlLoopTest, SessionMaintenanceGetsTheCycleTotals) {
    SPLIT_TCP_SESSIONS = SPLIT_SESSIONS_SEPARATELY;
    int slot = add_client(1, 2);
    QLN_CLIENT *c = qln_clients[slot];
    c->links[0].upload_speed = 1000;
    c->links[1].upload_speed = 3000;
    StdoutCapture cap;
    cap.start();
    c->Bind_Session(5, 1);
    // The total is formed after the decay: (1000 + 3000) * 0.5 = 2000. The session step works with
    // this value, not with the speeds set above.
    check(slot, T0, 0.5f);
    std::string out = cap.stop();
    EXPECT_FLOAT_EQ(c->total_upload_speed, 2000);
    // Far below the switching speed with no active flow: the binding goes.
    EXPECT_EQ(c->sessions.bind_link[5], -1);
    // The link's session counter must follow the bindings. Left at 1 it would make the link look
    // busier than it is.
    EXPECT_EQ(c->links[1].amount_sessions, 0);
    EXPECT_NE(out.find("unbind session 5\n"), std::string::npos) << out;
    EXPECT_EQ(c->split_state, SPLIT_SESSIONS_SEPARATELY);

    // Under another mode bindings stay as they are.
    SPLIT_TCP_SESSIONS = SPLIT_SESSIONS_OFF;
    cap.start();
    c->Bind_Session(6, 0);
    // The traffic is just as low as before, so the binding survives only because the mode is off.
    // The client's split_state takes over the configured mode in both cases.
    check(slot, T0 + CYCLE, 1.0f);
    cap.stop();
    EXPECT_EQ(c->sessions.bind_link[6], 0);
    EXPECT_EQ(c->split_state, SPLIT_SESSIONS_OFF);
}

TEST_F(ControlLoopTest, HeavyFlowsAreBoundToLinksWithWeight) {
    SPLIT_TCP_SESSIONS = SPLIT_SESSIONS_SEPARATELY;
    int slot = add_client(1, 2);
    QLN_CLIENT *c = qln_clients[slot];
    c->links[0].upload_speed_limit = 0;  // established but no measured capacity: weight 0
    c->links[1].upload_speed_limit = 1000000;
    // Equal speeds leave the limit as the only difference between the links, so the choice must
    // follow the weight and not the current load.
    c->links[0].upload_speed = c->links[1].upload_speed = 500000;
    for (int i = 10; i < 15; i++) c->sessions.upload[i] = 100000;  // five one-way flows
    StdoutCapture cap;
    cap.start();
    check(slot, T0, 1.0f);
    std::string out = cap.stop();
    int bound = 0;
    for (int i = 0; i < MAX_HASH_SESSIONS; i++) {
        if (c->sessions.bind_link[i] < 0) continue;
        bound++;
        EXPECT_EQ(c->sessions.bind_link[i], 1) << i;
    }
    // How many flows get bound is left open. What must hold is that the table, the link's counter
    // and the printed lines agree on the number.
    EXPECT_GE(bound, 1) << out;
    EXPECT_EQ(c->links[1].amount_sessions, bound);
    EXPECT_EQ(count_of(out, "Bind session "), bound) << out;
}

TEST_F(ControlLoopTest, ThreadAnnouncesItselfAndServicesTheClients) {
    int slot = add_client(0x77, 1);
    // The client is already overdue when the thread starts. The clock is left at T0, so its
    // removal needs no waiting and shows that the thread really runs cycles.
    qln_clients[slot]->last_activity_time = T0 - CLIENT_DEAD_TIME - 1;
    StdoutCapture cap;
    cap.start();
    pthread_t th;
    ASSERT_EQ(pthread_create(&th, nullptr, Thread_Link_Control, nullptr), 0);
    pthread_detach(th);  // it never returns; the test process ends it
    bool gone = false;
    for (int i = 0; i < 300 && !gone; i++) {  // at most 3 s
        usleep(10000);
        // The thread changes the client table while this loop reads it, so both values are read
        // together under the main lock.
        main_lock();
        gone = qln_clients[slot] == nullptr && max_clients == 0;
        main_unlock();
    }
    std::string out = cap.stop();
    EXPECT_TRUE(gone);
    // The start line has no line feed of its own: the next line follows on it.
    EXPECT_EQ(out.find("control srv thread startfinish client 0000000000000077 / 0\n"), 0u) << out;
}

}  // namespace
