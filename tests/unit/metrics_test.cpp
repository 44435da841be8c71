// Metrics: the exposition text of a client table set by hand (values in base
// units, labels, families together), and the answers of the endpoint to a
// scrape, another path, another method and a client that sends nothing.
#include "monitor/metrics.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "devices/qln_link.h"
#include "runtime/drops.h"
#include "runtime/globals.h"
#include "tunnel/server.h"

namespace {

// Write_Metrics takes a file descriptor, so the text goes through a temporary file that disappears
// when it is closed.
std::string metrics_text() {
    FILE *f = tmpfile();
    EXPECT_EQ(Write_Metrics(fileno(f), 0), 1);
    fflush(f);
    // The stream and the descriptor share one file offset, so it has to go back to the start
    // before fread can return what was written.
    rewind(f);
    std::string s;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) s.append(buf, n);
    fclose(f);
    return s;
}

// The newline on both sides forces a whole-line match: an expected value of 1 does not match a
// line ending in 12. The first line of the text has no newline before it, so this can never find
// it.
bool has_line(const std::string &text, const std::string &line) {
    return text.find("\n" + line + "\n") != std::string::npos;
}

TEST(Metrics, ClientAndLinkValuesInBaseUnits) {
    // On a little-endian machine 0x0200C80A lies in memory as the bytes 0A C8 00 02, which read in
    // order are 10, 200, 0, 2.
    int slot = Create_Client(0x00000000000a0001ULL, 0x0200C80A);  // 10.200.0.2
    ASSERT_GE(slot, 0);
    QLN_CLIENT *c = qln_clients[slot];
    c->modem_ip_addr = 0x0200C80A;  // 10.200.0.2 in network order
    c->ecc_authorized = 1;
    c->user_id = 0;
    c->protocol_version = 0x00010027;
    c->max_links = 2;
    c->raid_rebuilt = 7;
    c->sort_packets.late_packets = 5;
    c->sort_packets.late_drops = 2;
    c->sort_packets.overwritten_drops = 1;
    QLN_LINK &l = c->links[1];
    // The inactive bit is set as well, yet the link is still expected to be reported as
    // established.
    l.udp_state = LINK_INACTIVE | LINK_ESTABLISHED;
    l.conn_udp.ping_time = 25000;  // us
    l.tx_packets = 10;
    l.tx_bytes = 12000;
    l.rx_packets = 20;
    l.rx_bytes = 30000;
    l.upload_speed_limit = 125000.0f;
    // None of this client's fields are set afterwards, and it is expected to be counted as
    // unproven.
    int unproven = Create_Client(0x00000000000a0002ULL, 0);
    ASSERT_GE(unproven, 0);
    // The counter is compared with exactly 2 below, so nothing earlier in the same process may
    // have counted a duplicate drop.
    drop(DROP_DUPLICATE);
    drop(DROP_DUPLICATE);

    std::string t = metrics_text();
    const char *cl = "client=\"00000000000a0001\"";
    const std::string lk = std::string(cl) + ",link=\"1\",uplink=\"\"";
    EXPECT_TRUE(has_line(t, "braidhub_clients{state=\"admitted\"} 1")) << t;
    EXPECT_TRUE(has_line(t, "braidhub_clients{state=\"unproven\"} 1"));
    EXPECT_TRUE(has_line(t, "braidhub_clients{state=\"proven\"} 0"));
    // The version is printed as 16 hexadecimal digits, so 0x00010027 becomes 0000000000010027.
    EXPECT_TRUE(has_line(t, "braidhub_client_info{" + std::string(cl) +
                                ",ip=\"10.200.0.2\",version=\"0000000000010027\",user=\"0\"} 1"));
    EXPECT_TRUE(has_line(t, "braidhub_client_parity_rebuilds_total{" + std::string(cl) + "} 7"));
    EXPECT_TRUE(has_line(t, "braidhub_client_reorder_late_packets_total{" + std::string(cl) + "} 5"));
    EXPECT_TRUE(has_line(t, "braidhub_client_reorder_drops_total{" + std::string(cl) + ",kind=\"late\"} 2"));
    EXPECT_TRUE(has_line(t, "braidhub_client_reorder_drops_total{" + std::string(cl) + ",kind=\"overwritten\"} 1"));
    EXPECT_TRUE(has_line(t, "braidhub_link_sent_packets_total{" + lk + "} 10"));
    EXPECT_TRUE(has_line(t, "braidhub_link_sent_bytes_total{" + lk + "} 12000"));
    EXPECT_TRUE(has_line(t, "braidhub_link_received_packets_total{" + lk + "} 20"));
    EXPECT_TRUE(has_line(t, "braidhub_link_received_bytes_total{" + lk + "} 30000"));
    EXPECT_TRUE(has_line(t, "braidhub_link_established{" + lk + ",transport=\"udp\"} 1"));
    EXPECT_TRUE(has_line(t, "braidhub_link_established{" + lk + ",transport=\"tcp\"} 0"));
    // 25000 microseconds divided by 1,000,000 gives 0.025000 seconds.
    EXPECT_TRUE(has_line(t, "braidhub_link_round_trip_seconds{" + lk + ",transport=\"udp\"} 0.025000"));
    // No TCP ping time was set, so the series must be absent, whereas the established state for
    // TCP is still written as 0.
    EXPECT_EQ(t.find("braidhub_link_round_trip_seconds{" + lk + ",transport=\"tcp\"}"), std::string::npos);
    EXPECT_TRUE(has_line(t, "braidhub_link_upload_speed_limit_bytes_per_second{" + lk + "} 125000"));
    EXPECT_TRUE(has_line(t, "braidhub_established_connections{transport=\"udp\"} 1"));
    EXPECT_TRUE(has_line(t, "braidhub_drops_total{reason=\"duplicate\"} 2"));
    EXPECT_TRUE(has_line(t, "braidhub_http_connections_refused_total 0"));
    // Link 0 never carried anything: no series for it.
    EXPECT_EQ(t.find("link=\"0\""), std::string::npos);
    // Searching backwards from position 0 can match only there, so this checks how the text
    // begins.
    EXPECT_EQ(t.rfind("# HELP braidhub_build_info ", 0), 0u);
    EXPECT_NE(t.find("\n# TYPE braidhub_link_sent_bytes_total counter\n"), std::string::npos);
    // The client table is global. Both slots are released, and a second rendering must then show
    // the admitted count back at 0.
    Finish_Client(slot);
    Finish_Client(unproven);
    EXPECT_TRUE(has_line(metrics_text(), "braidhub_clients{state=\"admitted\"} 0"));
}

// Serves one connection whose client sent `request` (and then nothing);
// returns what came back and how long the answer took.
std::string serve(const std::string &request, double *seconds = nullptr) {
    // The client end, sv[0], stays open while the connection is served, so an empty request looks
    // like a silent client and not like one that hung up. Nothing reads the answer until the call
    // returns, so it has to fit in the socket buffer.
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    if (!request.empty()) {
        EXPECT_EQ(write(sv[0], request.data(), request.size()), (ssize_t)request.size());
    }
    struct timespec a, b;
    clock_gettime(CLOCK_MONOTONIC, &a);
    Serve_Metrics_Connection(sv[1]);  // closes sv[1]
    clock_gettime(CLOCK_MONOTONIC, &b);
    // The nanosecond difference may be negative and the sum still comes out right: from 1.9 s to
    // 3.1 s it is 2 - 0.8 = 1.2.
    if (seconds) *seconds = (double)(b.tv_sec - a.tv_sec) + (double)(b.tv_nsec - a.tv_nsec) / 1e9;
    std::string s;
    char buf[65536];
    ssize_t n;
    while ((n = read(sv[0], buf, sizeof(buf))) > 0) s.append(buf, (size_t)n);
    // The read loop above ends only because the served end is already closed; otherwise it would
    // wait forever.
    close(sv[0]);
    return s;
}

TEST(Metrics, EndpointAnswers) {
    std::string ok = serve("GET /metrics HTTP/1.1\r\nHost: x\r\nAccept: text/plain\r\n\r\n");
    EXPECT_EQ(ok.rfind("HTTP/1.0 200 OK\r\nContent-Type: text/plain; version=0.0.4\r\n", 0), 0u) << ok;
    EXPECT_NE(ok.find("\r\n\r\n# HELP braidhub_build_info "), std::string::npos);
    // A query string after the path is accepted, but the path itself must match in full, so
    // /metricsx gets a 404.
    EXPECT_EQ(serve("GET /metrics?x=1 HTTP/1.0\r\n\r\n").rfind("HTTP/1.0 200 OK\r\n", 0), 0u);
    EXPECT_EQ(serve("GET /metricsx HTTP/1.0\r\n\r\n").rfind("HTTP/1.0 404 Not Found\r\n", 0), 0u);
    EXPECT_EQ(serve("GET /get?list HTTP/1.0\r\n\r\n").rfind("HTTP/1.0 404 Not Found\r\n", 0), 0u);
    EXPECT_EQ(serve("POST /metrics HTTP/1.0\r\n\r\n").rfind("HTTP/1.0 400 Bad Request\r\n", 0), 0u);
    // A client that sends nothing holds the endpoint for the deadline at most.
    double t = 0;
    // When the deadline passes without a request, the connection is closed with no answer at all,
    // not even an error status.
    EXPECT_EQ(serve("", &t), "");
    // The deadline is in milliseconds and the measured time in seconds; the 2 adds two seconds of
    // slack.
    EXPECT_LT(t, METRICS_DEADLINE_MS / 1000.0 + 2);
}

}  // namespace
