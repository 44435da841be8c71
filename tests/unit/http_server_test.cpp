// The status server over real TCP connections on the loopback of the test's
// private network namespace: request handling, the exact response header, the
// retry of a busy port and the cap on connection threads.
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

TEST_F(HttpServer, ConnectionsBeyondTheCapAreClosedAtOnce) {
    const int cap = HTTP_MAX_CONNECTIONS;
    const int flood = 1000;
    rlimit rl;
    getrlimit(RLIMIT_NOFILE, &rl);
    if (rl.rlim_cur < (rlim_t)(flood + cap + 100)) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    ASSERT_GE(rl.rlim_cur, (rlim_t)(flood + cap + 100)) << "descriptor limit too low for this test";

    start();
    ASSERT_TRUE(wait_for([] { return http_connections_open() == 0; }, 5.0));
    int base_threads = thread_count();

    // Fill the cap.  Each connect waits until the listener has taken the
    // previous one, so that the 32-entry accept queue never overflows (the
    // kernel would then hold connections back for a second or more).  Each held
    // connection is then kept alive by a byte every half second (the server
    // waits 5 s per byte) while the flood runs.
    std::vector<int> held;
    for (int i = 0; i < cap; i++) {
        int fd = connect_to(port);
        ASSERT_GE(fd, 0) << "connection " << i;
        held.push_back(fd);
        ASSERT_TRUE(wait_for([&] { return http_connections_open() == i + 1; }, 2.0)) << "connection " << i;
    }
    std::atomic<bool> stop{false};
    std::atomic<int> max_threads{0};
    std::atomic<size_t> sent{0};
    const std::string prefix = "GET /get?xyz";
    std::thread keeper([&] {
        for (size_t step = 0; step < 200 && !stop; step++, sent++) {
            char c = step < prefix.size() ? prefix[step] : 'z';
            for (int fd : held) send(fd, &c, 1, MSG_NOSIGNAL);
            int t = thread_count();
            if (t > max_threads) max_threads = t;
            for (int k = 0; k < 10 && !stop; k++) usleep(50000);
        }
    });

    // Every further connection is closed without a byte of response.
    int refused = 0;
    for (int i = 0; i < flood - cap; i++) {
        int fd = connect_to(port, 5);
        if (fd < 0) continue;
        bool closed;
        std::string r = read_to_close(fd, &closed);
        close(fd);
        if (!closed || !r.empty()) {
            ADD_FAILURE() << "connection " << cap + i << " beyond the cap was served";
            break;
        }
        refused++;
    }
    EXPECT_EQ(refused, flood - cap);
    EXPECT_EQ(http_connections_open(), cap);
    EXPECT_LE(thread_count(), base_threads + cap + 1);  // + the keeper

    stop = true;
    keeper.join();
    EXPECT_LE(max_threads.load(), base_threads + cap + 1);
    std::string log = log_text();
    EXPECT_EQ(count_of(log, "refused"), flood - cap) << log.substr(0, 2000);

    // The held connections are still served.
    int answered = 0;
    std::string rest = (sent < prefix.size() ? prefix.substr(sent) : "") + " HTTP/1.0\r\n\r\n";
    for (int fd : held) send_all(fd, rest);
    for (int fd : held) {
        bool closed;
        std::string r = read_to_close(fd, &closed);
        if (r == header_for(strlen(HELP)) + HELP) answered++;
        close(fd);
    }
    EXPECT_EQ(answered, cap);

    // Once they are gone, new connections are served again.
    EXPECT_TRUE(wait_for([] { return http_connections_open() == 0; }, 5.0));
    bool closed;
    EXPECT_EQ(exchange("GET /get?xyz HTTP/1.0\r\n\r\n", &closed), header_for(strlen(HELP)) + HELP);
}
