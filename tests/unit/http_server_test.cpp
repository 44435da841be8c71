// The status server over real TCP connections on the loopback of the test's
// private network namespace: request handling, the exact response header, the
// retry of a busy port, the deadlines and connection limits, and a flood.
#include "monitor/http_server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "config/settings.h"
#include "runtime/functions.h"

namespace {

const char HELP[] = "Valid commands are get?[info|list|list=xxxx]\n";

std::string header_for(size_t body_len) {
    return "HTTP/1.0 200 OK\r\nServer: dummy\r\nConnection: close\r\nContent-Type: text/html; "
           "charset=utf-8\r\nContent-Length: " +
           std::to_string(body_len) + "\r\n\r\n";
}

double now_s() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

int free_port() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, (sockaddr *)&sa, sizeof(sa));
    socklen_t len = sizeof(sa);
    getsockname(s, (sockaddr *)&sa, &len);
    close(s);
    return ntohs(sa.sin_port);
}

int thread_count() {
    FILE *f = fopen("/proc/self/status", "r");
    if (f == nullptr) return -1;
    char line[256];
    int n = -1;
    while (fgets(line, sizeof(line), f))
        if (sscanf(line, "Threads: %d", &n) == 1) break;
    fclose(f);
    return n;
}

// Connects to 127.0.0.1:port; reads time out after `timeout_s`.  -1 on failure.
int connect_to(int port, int timeout_s = 10) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    timeval tv{timeout_s, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    if (connect(fd, (sockaddr *)&sa, sizeof(sa)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool send_all(int fd, const std::string &s) {
    size_t off = 0;
    for (int i = 0; i < 10000 && off < s.size(); i++) {
        ssize_t n = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += n;
    }
    return off == s.size();
}

// Reads until the server closes (end of stream or reset).  `closed` tells
// whether it did within the read time-out.
std::string read_to_close(int fd, bool *closed) {
    std::string out;
    char buf[65536];
    *closed = false;
    for (int i = 0; i < 10000; i++) {
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n > 0) {
            out.append(buf, n);
            continue;
        }
        *closed = n == 0 || errno == ECONNRESET;
        break;
    }
    return out;
}

class HttpServer : public ::testing::Test {
  protected:
    char dir[64] = "/tmp/http_server_test_XXXXXX";
    int port = 0;

    void SetUp() override {
        ASSERT_NE(mkdtemp(dir), nullptr);
        snprintf(LOG_NAME, sizeof(LOG_NAME), "%s/log", dir);
        LOG_LEVEL = 3;
        SERVER_HTTP_ADDR = htonl(INADDR_LOOPBACK);
        port = free_port();
        SERVER_HTTP_PORT = port;
    }
    void TearDown() override {
        LOG_LEVEL = 0;
        std::string cmd = std::string("rm -rf ") + dir;
        if (system(cmd.c_str()) != 0) ADD_FAILURE() << cmd;
    }

    // Starts the server and waits (at most 5 s) until it accepts.
    void start() {
        Start_HTTP_Server();
        for (int i = 0; i < 50; i++) {
            int fd = connect_to(port);
            if (fd >= 0) {
                close(fd);
                return;
            }
            usleep(100000);
        }
        FAIL() << "server did not come up on port " << port;
    }

    std::string exchange(const std::string &request, bool *closed) {
        int fd = connect_to(port);
        if (fd < 0) {
            *closed = false;
            return "connect failed";
        }
        send_all(fd, request);
        std::string r = read_to_close(fd, closed);
        close(fd);
        return r;
    }

    std::string log_text() {
        std::string all;
        DIR *d = opendir(dir);
        if (d == nullptr) return all;
        for (dirent *e; (e = readdir(d)) != nullptr;) {
            if (e->d_name[0] == '.') continue;
            std::string path = std::string(dir) + "/" + e->d_name;
            FILE *f = fopen(path.c_str(), "r");
            if (f == nullptr) continue;
            char buf[4096];
            size_t n;
            while ((n = fread(buf, 1, sizeof(buf), f)) > 0) all.append(buf, n);
            fclose(f);
        }
        closedir(d);
        return all;
    }

    static int count_of(const std::string &text, const std::string &what) {
        int n = 0;
        for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
        return n;
    }

    // Waits (bounded) until `pred` holds; returns whether it did.
    template <class P>
    static bool wait_for(P pred, double seconds) {
        double end = now_s() + seconds;
        while (now_s() < end) {
            if (pred()) return true;
            usleep(1000);
        }
        return pred();
    }
};

}  // namespace

TEST_F(HttpServer, ServesInfoWithTheExactHeaderThenClosesAndLogsTheConnection) {
    start();
    int fd = connect_to(port);
    ASSERT_GE(fd, 0);
    sockaddr_in me{};
    socklen_t len = sizeof(me);
    getsockname(fd, (sockaddr *)&me, &len);
    ASSERT_TRUE(send_all(fd, "GET /get?info HTTP/1.0\r\n\r\n"));
    bool closed;
    std::string r = read_to_close(fd, &closed);
    close(fd);
    EXPECT_TRUE(closed);

    size_t split = r.find("\r\n\r\n");
    ASSERT_NE(split, std::string::npos) << r;
    std::string body = r.substr(split + 4);
    EXPECT_EQ(r.substr(0, split + 4), header_for(body.size()));
    const std::string first = "{\n\"DHCP_EXPIRE_TIME\":\"600\",\n";
    EXPECT_EQ(body.substr(0, first.size()), first);
    ASSERT_GE(body.size(), 3u);
    EXPECT_EQ(body.substr(body.size() - 3), "\"}\n");

    std::string log;
    std::string connect_line = "TCP connect ";
    ASSERT_TRUE(wait_for([&] { return count_of(log = log_text(), " closed\n") >= 2; }, 3.0)) << log;
    // The probe connection of start() came first; find ours by its port.
    std::string from = " from 127.0.0.1:" + std::to_string(ntohs(me.sin_port)) + "\n";
    size_t at = log.find(from);
    ASSERT_NE(at, std::string::npos) << log;
    size_t begin = log.rfind(connect_line, at);
    ASSERT_NE(begin, std::string::npos);
    std::string server_fd = log.substr(begin + connect_line.size(), at - begin - connect_line.size());
    EXPECT_NE(log.find("HTTP conn " + server_fd + " closed\n"), std::string::npos) << log;
}

TEST_F(HttpServer, AnswersOrDropsEachKindOfRequest) {
    enum Kind { INFO, HELP_TEXT, EMPTY_LIST, NOTHING };
    struct Row {
        std::string request;
        Kind kind;
    } rows[] = {
        /* 0 */ {"GET /get?info HTTP/1.0\n\n", INFO},  // bare line feeds
        /* 1 */ {"GET /status/get?info HTTP/1.1\r\nHost: x\r\nUser-Agent: t\r\nAccept: */*\r\n\r\n", INFO},
        /* 2 */ {"GET /get?xyz HTTP/1.0\r\n\r\n", HELP_TEXT},
        /* 3 */ {"GET /GET?info HTTP/1.0\r\n\r\n", HELP_TEXT},  // commands are case-sensitive
        /* 4 */ {"GET /get?info2 HTTP/1.0\r\n\r\n", HELP_TEXT},
        /* 5 */ {"GET /put?info HTTP/1.0\r\n\r\n", HELP_TEXT},
        /* 6 */ {"GET /get?list HTTP/1.0\r\n\r\n", EMPTY_LIST},
        /* 7 */ {"GET /get?list=0123456789abcdef HTTP/1.0\r\n\r\n", EMPTY_LIST},
        // A request line longer than the line buffer: the rest is read as header lines.
        /* 8 */ {"GET /get?info" + std::string(15000, 'x') + " HTTP/1.0\r\n\r\n", HELP_TEXT},
        /* 9 */ {"GET /get?info HTTP/1.0\r\nX-Long: " + std::string(25000, 'h') + "\r\n\r\n", INFO},
        /* 10 */ {"POST /get?info HTTP/1.0\r\n\r\n", NOTHING},
        /* 11 */ {"GET / HTTP/1.0\r\n\r\n", NOTHING},
        /* 12 */ {"GET /" + std::string(99, 'c') + "?info HTTP/1.0\r\n\r\n", NOTHING},
        /* 13 */ {std::string("\x00\x01\xff\xfeGET /get?info\r\n\r\n", 20), NOTHING},
        /* 14 */ {std::string(20000, 'A') + "\r\n\r\n", NOTHING},
    };
    start();
    int i = 0;
    for (const Row &row : rows) {
        bool closed;
        std::string r = exchange(row.request, &closed);
        EXPECT_TRUE(closed) << "row " << i;
        switch (row.kind) {
            case NOTHING:
                EXPECT_EQ(r, "") << "row " << i;
                break;
            case HELP_TEXT:
                EXPECT_EQ(r, header_for(strlen(HELP)) + HELP) << "row " << i;
                break;
            case EMPTY_LIST:
                EXPECT_EQ(r, header_for(4) + "[\n]\n") << "row " << i;
                break;
            case INFO: {
                size_t split = r.find("\r\n\r\n");
                ASSERT_NE(split, std::string::npos) << "row " << i;
                std::string body = r.substr(split + 4);
                EXPECT_EQ(r.substr(0, split + 4), header_for(body.size())) << "row " << i;
                EXPECT_EQ(body.substr(0, 2), "{\n") << "row " << i;
                break;
            }
        }
        i++;
    }
}

TEST_F(HttpServer, RequestWithoutTheBlankLineIsClosedAfterFiveSeconds) {
    start();
    int fd = connect_to(port, 15);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, "GET /get?info HTTP/1.0\r\n"));
    double t0 = now_s();
    bool closed;
    std::string r = read_to_close(fd, &closed);
    double waited = now_s() - t0;
    close(fd);
    EXPECT_TRUE(closed);
    EXPECT_EQ(r, "");
    EXPECT_GE(waited, 4.5);
    EXPECT_LT(waited, 9.0);
}

TEST_F(HttpServer, CurlGetsTheInfoDocument) {
    start();
    std::string hdr = std::string(dir) + "/hdr", body = std::string(dir) + "/body";
    std::string cmd = "curl -s --max-time 10 -D " + hdr + " -o " + body + " -w '%{http_code} %{size_download}' " +
                      "http://127.0.0.1:" + std::to_string(port) + "/get?info";
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char out[200] = "";
    size_t n = fread(out, 1, sizeof(out) - 1, p);
    out[n] = 0;
    ASSERT_EQ(pclose(p), 0) << "curl failed: " << out;
    int code = 0;
    long size = -1;
    ASSERT_EQ(sscanf(out, "%d %ld", &code, &size), 2) << out;
    EXPECT_EQ(code, 200);
    EXPECT_GT(size, 1000);

    FILE *h = fopen(hdr.c_str(), "r");
    ASSERT_NE(h, nullptr);
    char hbuf[2000];
    size_t hn = fread(hbuf, 1, sizeof(hbuf) - 1, h);
    fclose(h);
    EXPECT_EQ(std::string(hbuf, hn), header_for(size));
}

TEST_F(HttpServer, BusyPortIsRetriedEveryTwoSecondsUntilItIsFree) {
    // Another program holds the port.
    int blocker = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    ASSERT_EQ(bind(blocker, (sockaddr *)&sa, sizeof(sa)), 0);
    ASSERT_EQ(listen(blocker, 1), 0);

    // A sanitizer's runtime may start a helper thread of its own with the
    // process's first thread: let it do so before counting.
    std::thread([] {}).join();
    int before = thread_count();
    Start_HTTP_Server();
    EXPECT_EQ(thread_count(), before + 1) << "the listener runs on a thread of its own";
    usleep(5500000);  // attempts at about 1, 3 and 5 s
    int fails = count_of(log_text(), "Can't bind - Address already in use\n");
    EXPECT_GE(fails, 2);
    EXPECT_LE(fails, 3);

    close(blocker);
    bool closed = false;
    std::string r;
    EXPECT_TRUE(wait_for(
        [&] {
            r = exchange("GET /get?xyz HTTP/1.0\r\n\r\n", &closed);
            return r == header_for(strlen(HELP)) + HELP;
        },
        5.0))
        << r;
}

TEST_F(HttpServer, PortOutsideTheRangeStartsNothing) {
    int ports[] = {-1, 0, 65536, 100000};
    for (int p : ports) {
        SERVER_HTTP_PORT = p;
        int before = thread_count();
        Start_HTTP_Server();
        EXPECT_EQ(thread_count(), before) << "port " << p;
    }
    usleep(1500000);
    EXPECT_EQ(log_text(), "");
}

namespace {

// Raises the descriptor limit to at least n; false when it cannot.
bool allow_descriptors(rlim_t n) {
    rlimit rl;
    getrlimit(RLIMIT_NOFILE, &rl);
    if (rl.rlim_cur < n) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
        getrlimit(RLIMIT_NOFILE, &rl);
    }
    return rl.rlim_cur >= n;
}

// A socket bound to the source address src (any 127/8 address is local in the
// namespace) and connected, or connecting when nonblock, to 127.0.0.1:port.
int connect_from(const char *src, int port, bool nonblock) {
    int fd = socket(AF_INET, SOCK_STREAM | (nonblock ? SOCK_NONBLOCK : 0), 0);
    if (fd < 0) return -1;
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    sockaddr_in me{};
    me.sin_family = AF_INET;
    me.sin_addr.s_addr = inet_addr(src);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    if (bind(fd, (sockaddr *)&me, sizeof(me)) != 0 ||
        (connect(fd, (sockaddr *)&sa, sizeof(sa)) != 0 && errno != EINPROGRESS)) {
        close(fd);
        return -1;
    }
    return fd;
}

std::string source(int n) {  // 127.0.1.1, 127.0.1.2, ...: one address per client
    return "127.0." + std::to_string(1 + n / 250) + "." + std::to_string(1 + n % 250);
}

// The peer of fd has closed (end of stream or reset), seen within wait_s.
bool closed_by_peer(int fd, double wait_s) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, (int)(wait_s * 1000)) <= 0) return false;
    char c;
    ssize_t n = recv(fd, &c, 1, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN);
}

}  // namespace

// Sixteen connections are held per address; a further one from there is
// closed at once while other addresses are still served.  Once 512 are held
// in all, a new one takes the place of the oldest that is still sending its
// request.  One thread serves them all.
TEST_F(HttpServer, ConnectionsBeyondTheLimitsAreClosedAtOnce) {
    ASSERT_TRUE(allow_descriptors(3 * HTTP_MAX_CONNECTIONS + 200)) << "descriptor limit too low for this test";
    start();
    ASSERT_TRUE(wait_for([] { return http_connections_open() == 0; }, 5.0));
    int base_threads = thread_count();
    uint64_t refused0 = http_connections_refused();

    std::vector<int> same;
    for (int i = 0; i < HTTP_PER_SOURCE; i++) {
        int fd = connect_from("127.0.0.5", port, false);
        ASSERT_GE(fd, 0);
        same.push_back(fd);
        ASSERT_TRUE(send_all(fd, "GET /get?xyz"));  // a request on its way
    }
    ASSERT_TRUE(wait_for([] { return http_connections_open() == HTTP_PER_SOURCE; }, 3.0));
    for (int i = 0; i < 20; i++) {
        int fd = connect_from("127.0.0.5", port, false);
        ASSERT_GE(fd, 0);
        bool closed;
        EXPECT_EQ(read_to_close(fd, &closed), "") << "connection " << i;
        EXPECT_TRUE(closed) << "connection " << i;
        close(fd);
    }
    EXPECT_EQ(http_connections_refused() - refused0, 20u);
    EXPECT_EQ(count_of(log_text(), "connections open from that address\n"), 20);
    // Another address is served meanwhile, and so are the sixteen.
    int other = connect_from("127.0.0.6", port, false);
    ASSERT_GE(other, 0);
    ASSERT_TRUE(send_all(other, "GET /get?xyz HTTP/1.0\r\n\r\n"));
    bool closed;
    EXPECT_EQ(read_to_close(other, &closed), header_for(strlen(HELP)) + HELP);
    close(other);
    for (int fd : same) {
        send_all(fd, " HTTP/1.0\r\n\r\n");
        EXPECT_EQ(read_to_close(fd, &closed), header_for(strlen(HELP)) + HELP);
        close(fd);
    }
    ASSERT_TRUE(wait_for([] { return http_connections_open() == 0; }, 3.0));

    // Fill the table from 32 addresses of 16 each.
    std::vector<int> held;
    for (int i = 0; i < HTTP_MAX_CONNECTIONS; i++) {
        int fd = connect_from(source(i / HTTP_PER_SOURCE).c_str(), port, false);
        ASSERT_GE(fd, 0) << i;
        held.push_back(fd);
        if (i % 16 == 15) {
            ASSERT_TRUE(wait_for([&] { return http_connections_open() == i + 1; }, 3.0)) << i;
        }
    }
    EXPECT_LE(thread_count(), base_threads);
    // A newcomer is served; the oldest connection made room for it.
    refused0 = http_connections_refused();
    int late = connect_from("127.0.0.7", port, false);
    ASSERT_GE(late, 0);
    ASSERT_TRUE(send_all(late, "GET /get?xyz HTTP/1.0\r\n\r\n"));
    EXPECT_EQ(read_to_close(late, &closed), header_for(strlen(HELP)) + HELP);
    close(late);
    EXPECT_TRUE(closed_by_peer(held[0], 2.0));
    EXPECT_FALSE(closed_by_peer(held[1], 0.1));
    EXPECT_EQ(http_connections_refused() - refused0, 1u);
    EXPECT_EQ(http_connections_open(), HTTP_MAX_CONNECTIONS - 1);
    for (int fd : held) close(fd);
    EXPECT_TRUE(wait_for([] { return http_connections_open() == 0; }, 3.0));
}

// The request line and headers must arrive whole within 10 s, however the
// bytes trickle in: a peer sending a byte a second is closed without a response.
TEST_F(HttpServer, RequestMustArriveWholeWithinTenSeconds) {
    start();
    int fd = connect_to(port, 20);
    ASSERT_GE(fd, 0);
    const std::string request = "GET /get?info HTTP/1.0\r\nX-Slow: " + std::string(40, 's') + "\r\n\r\n";
    double t0 = now_s();
    bool closed = false;
    size_t sent = 0;
    for (; sent < request.size() && now_s() - t0 < 20; sent++) {
        send(fd, &request[sent], 1, MSG_NOSIGNAL);
        if (closed_by_peer(fd, 1.0)) {
            closed = true;
            break;
        }
    }
    double waited = now_s() - t0;
    close(fd);
    EXPECT_TRUE(closed);
    EXPECT_LT(sent, request.size());
    EXPECT_GE(waited, 9.0);
    EXPECT_LT(waited, 13.0);
}

// 1000 idle connections from one address, each reopened as soon as it is
// closed, and 300 clients from 300 other addresses that send a byte every
// 4 s and reconnect when dropped: a client from a further address still gets
// the info document every time, and the server stays on its one thread.
TEST_F(HttpServer, FloodOfIdleAndSlowClientsDoesNotStarveOthers) {
    const int IDLE = 1000, SLOW = 300;
    ASSERT_TRUE(allow_descriptors(IDLE + SLOW + HTTP_MAX_CONNECTIONS + 200)) << "descriptor limit too low";
    LOG_LEVEL = 0;  // the flood would write a log line per connection
    start();
    int base_threads = thread_count();

    struct Client {
        int fd = -1;
        std::string src;
        bool slow = false;
        bool connecting = false;
        double next_byte = 0;
        size_t sent = 0;  // bytes of its request sent on this connection
    };
    std::vector<Client> clients(IDLE + SLOW);
    for (int i = 0; i < IDLE + SLOW; i++) {
        clients[i].slow = i >= IDLE;
        clients[i].src = clients[i].slow ? source(i - IDLE) : "127.0.0.2";
    }
    std::atomic<bool> stop{false};
    std::atomic<long> reconnects{0};
    std::atomic<int> max_open{0}, max_threads{0};
    const std::string slow_request = "GET /get?info HTTP/1.0\r\nX-Slow: ";
    std::thread flood([&] {
        std::vector<pollfd> pf(clients.size());
        double end = now_s() + 120;  // bounded even if the test body fails early
        while (!stop && now_s() < end) {
            double now = now_s();
            for (size_t i = 0; i < clients.size(); i++) {
                Client &c = clients[i];
                if (c.fd < 0) {
                    c.fd = connect_from(c.src.c_str(), port, true);
                    c.connecting = true;
                    c.next_byte = now + (c.slow ? (i % 40) * 0.1 : 0);
                    c.sent = 0;
                    reconnects++;
                }
                if (c.slow && !c.connecting && c.fd >= 0 && now >= c.next_byte) {
                    // The request line, then a header line that never ends.
                    char b = c.sent < slow_request.size() ? slow_request[c.sent] : 'a';
                    c.sent++;
                    send(c.fd, &b, 1, MSG_NOSIGNAL);
                    c.next_byte = now + 4.0;
                }
                pf[i] = pollfd{c.fd, (short)(c.connecting ? POLLOUT : POLLIN), 0};
            }
            int n = poll(pf.data(), pf.size(), 50);
            for (size_t i = 0; n > 0 && i < clients.size(); i++) {
                Client &c = clients[i];
                if (pf[i].revents == 0) continue;
                if (c.connecting && (pf[i].revents & POLLOUT) && !(pf[i].revents & (POLLERR | POLLHUP))) {
                    c.connecting = false;
                    continue;
                }
                char buf[256];
                ssize_t r = recv(c.fd, buf, sizeof(buf), MSG_DONTWAIT);
                if (r > 0 || (r < 0 && errno == EAGAIN)) continue;
                close(c.fd);  // dropped by the server: come back at once
                c.fd = -1;
            }
            int o = http_connections_open(), t = thread_count();
            if (o > max_open) max_open = o;
            if (t > max_threads) max_threads = t;
        }
        for (Client &c : clients)
            if (c.fd >= 0) close(c.fd);
    });

    // Let the flood take hold, then ask from 127.0.0.99 across more than one
    // round of the slow clients' 10-second deadline.
    usleep(3000000);
    const int REQUESTS = 12;
    int answered = 0;
    std::vector<double> times;
    std::string body_file = std::string(dir) + "/body";
    for (int i = 0; i < REQUESTS; i++) {
        std::string cmd = "curl -s --max-time 10 --interface 127.0.0.99 -o " + body_file +
                          " -w '%{http_code} %{time_total}' http://127.0.0.1:" + std::to_string(port) + "/get?info";
        FILE *p = popen(cmd.c_str(), "r");
        ASSERT_NE(p, nullptr);
        char out[200] = "";
        size_t n = fread(out, 1, sizeof(out) - 1, p);
        out[n] = 0;
        int rc = pclose(p);
        int code = 0;
        double t = -1;
        sscanf(out, "%d %lf", &code, &t);
        FILE *b = fopen(body_file.c_str(), "r");
        char head[40] = "";
        if (b != nullptr) {
            size_t hn = fread(head, 1, sizeof(head) - 1, b);
            head[hn] = 0;
            fclose(b);
        }
        if (rc == 0 && code == 200 && strncmp(head, "{\n\"DHCP_EXPIRE_TIME\"", 20) == 0)
            answered++;
        else
            ADD_FAILURE() << "request " << i << ": curl " << rc << " " << out;
        times.push_back(t);
        usleep(1500000);
    }
    stop = true;
    flood.join();

    EXPECT_EQ(answered, REQUESTS);
    // The flood was real: the slow clients were held, the idle ones turned away.
    EXPECT_GE(max_open.load(), SLOW * 8 / 10);
    EXPECT_LE(max_open.load(), SLOW + HTTP_PER_SOURCE + 1);
    EXPECT_GT(http_connections_refused(), (uint64_t)IDLE);
    EXPECT_LE(max_threads.load(), base_threads + 1);  // + the flood thread
    std::sort(times.begin(), times.end());
    printf("flood: %ld connects, at most %d held, %llu refused; get?info answered %d/%d, median %.3f s, max %.3f s\n",
           reconnects.load(), max_open.load(), (unsigned long long)http_connections_refused(), answered, REQUESTS,
           times[times.size() / 2], times.back());
}
