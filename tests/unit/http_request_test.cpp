// Request reading, request-line parsing and response writing of the status
// server, on socket pairs (no listener involved).
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "monitor/http_server.h"

namespace {

// Seconds on the monotonic clock, which a change of the wall time can't shift; only the difference
// between two calls means anything.
double now_s() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Owns both ends of a Unix socket pair: the function under test gets `us`, the test plays the
// client on `peer`. An end that is -1 is skipped by the destructor, so a test that closes one
// itself must set it to -1, or that number would be closed a second time.
struct Pair {
    int us = -1, peer = -1;
    explicit Pair(int type = SOCK_STREAM) {
        int sv[2];
        if (socketpair(AF_UNIX, type, 0, sv) == 0) {
            us = sv[0];
            peer = sv[1];
        }
    }
    ~Pair() {
        if (us >= 0) close(us);
        if (peer >= 0) close(peer);
    }
    // A failed ASSERT here leaves only this helper, not the calling test. Nobody reads while it
    // writes, so the text must fit the socket's buffer.
    void send_text(const std::string &s) const { ASSERT_EQ(write(peer, s.data(), s.size()), (ssize_t)s.size()); }
};

}  // namespace

// ---- Parse_HTTP_Req ------------------------------------------------------

TEST(ParseHttpReq, SplitsCommandAndParameter) {
    // `cmd` and `par` are compared for rejected lines as well: a return of 0 must leave both as
    // empty strings.
    struct Row {
        const char *line;
        int ok;
        const char *cmd, *par;
    } rows[] = {
        /* 0 */ {"GET /get?info HTTP/1.1", 1, "get", "info"},
        /* 1 */ {"GET /status/get?list=0123456789abcdef HTTP/1.0", 1, "get", "list=0123456789abcdef"},
        /* 2 */ {"GET /GET?info HTTP/1.0", 1, "GET", "info"},
        /* 3 */ {"GET get?info HTTP/1.0", 1, "get", "info"},               // back to the blank
        /* 4 */ {"GET ?info HTTP/1.0", 1, "", "info"},                     // empty command
        /* 5 */ {"GET /get? HTTP/1.0", 1, "get", ""},                      // empty parameter
        /* 6 */ {"GET /get?info", 1, "get", "info"},                       // no protocol version
        /* 7 */ {"GET /get?a\tb", 1, "get", "a"},                          // ends at a control byte
        /* 8 */ {"GET /get?in\x80\xff HTTP/1.0", 1, "get", "in\x80\xff"},  // high bytes are not control bytes
        /* 9 */ {"GET /x/get?list?x HTTP/1.0", 1, "get", "list?x"},        // the first '?' splits
        /* 10 */ {"GET / HTTP/1.1", 0, "", ""},
        /* 11 */ {"POST /get?info HTTP/1.0", 0, "", ""},
        /* 12 */ {"get /get?info HTTP/1.0", 0, "", ""},
        /* 13 */ {"GET/get?info HTTP/1.0", 0, "", ""},
        /* 14 */ {"GET", 0, "", ""},
        /* 15 */ {"", 0, "", ""},
    };
    int i = 0;
    for (const Row &r : rows) {
        char cmd[100], par[1000];
        // With no zero byte in the buffers beforehand, an empty result passes only if the parser
        // wrote the terminator itself.
        memset(cmd, 'Z', sizeof(cmd));
        memset(par, 'Z', sizeof(par));
        EXPECT_EQ(Parse_HTTP_Req(r.line, cmd, par, sizeof(cmd), sizeof(par)), r.ok) << "row " << i;
        EXPECT_STREQ(cmd, r.cmd) << "row " << i;
        EXPECT_STREQ(par, r.par) << "row " << i;
        i++;
    }
}

TEST(ParseHttpReq, CommandLimitRejectsAndParameterIsCut) {
    char cmd[100], par[1000];
    // With a size of 100, a command of 98 characters passes and one of 99 is refused, though 99
    // and a terminator would fit.
    std::string c98(98, 'c'), c99(99, 'c');
    EXPECT_EQ(Parse_HTTP_Req(("GET /" + c98 + "?p HTTP/1.0").c_str(), cmd, par, 100, 1000), 1);
    EXPECT_EQ(std::string(cmd), c98);
    EXPECT_EQ(Parse_HTTP_Req(("GET /" + c99 + "?p HTTP/1.0").c_str(), cmd, par, 100, 1000), 0);

    std::string longpar(1500, 'p');
    ASSERT_EQ(Parse_HTTP_Req(("GET /get?" + longpar + " HTTP/1.0").c_str(), cmd, par, 100, 1000), 1);
    // The parameter is cut instead of refused: 1500 characters become 998, the size of 1000 less
    // 2.
    EXPECT_EQ(strlen(par), 998u);
    std::string p998(998, 'p');
    ASSERT_EQ(Parse_HTTP_Req(("GET /get?" + p998 + " HTTP/1.0").c_str(), cmd, par, 100, 1000), 1);
    EXPECT_EQ(std::string(par), p998);
}

// ---- gett ----------------------------------------------------------------

TEST(Gett, SplitsLinesDropsCarriageReturnsAndCutsLongLines) {
    // All lines are in the socket before the first call, so each call must leave what follows its
    // own line to the next one. The 20 characters of the last line come back as 8 + 8 + 4.
    Pair p;
    p.send_text("abc\r\ndef\n\r\nx\ry\n0123456789ABCDEFGHIJ\n");
    char s[100];
    struct Row {
        int maxlen, len;
        const char *text;
    } rows[] = {
        {100, 3, "abc"},
        {100, 3, "def"},
        {100, 0, ""},
        {100, 2, "xy"},
        // maxlen 10 keeps 8 characters; the rest is read as the next line.
        {10, 8, "01234567"},
        {10, 8, "89ABCDEF"},
        {10, 4, "GHIJ"},
    };
    int i = 0;
    for (const Row &r : rows) {
        EXPECT_EQ(gett(p.us, s, r.maxlen), r.len) << "row " << i;
        EXPECT_STREQ(s, r.text) << "row " << i;
        i++;
    }
}

// The 13 bytes sent stay readable after the close, so gett meets the end of the stream only after
// them; a partial line counts as a failure.
TEST(Gett, FailsWhenThePeerClosesBeforeTheLineFeed) {
    Pair p;
    p.send_text("GET /get?info");
    close(p.peer);
    p.peer = -1;
    char s[100];
    EXPECT_EQ(gett(p.us, s, sizeof(s)), -1);
}

TEST(Gett, WaitsFiveSecondsPerByteNotPerLine) {
    Pair p;
    char s[100];
    // Silence: gives up after about 5 s.
    double t0 = now_s();
    EXPECT_EQ(gett(p.us, s, sizeof(s)), -1);
    double waited = now_s() - t0;
    EXPECT_GE(waited, 4.5);
    EXPECT_LT(waited, 8.0);

    // A byte every 3 s keeps the line alive past 5 s in total.
    std::thread dribble([&] {
        // The parts leave at about 0, 3 and 6 s: no gap reaches 5 s, but the whole line takes
        // longer than that.
        const char *parts[] = {"ab", "cd", "ef\n"};
        for (const char *part : parts) {
            if (write(p.peer, part, strlen(part)) < 0) return;
            usleep(3000000);
        }
    });
    t0 = now_s();
    EXPECT_EQ(gett(p.us, s, sizeof(s)), 6);
    EXPECT_GE(now_s() - t0, 5.5);
    EXPECT_STREQ(s, "abcdef");
    // The thread is still in its last sleep and uses `p` by reference, so it must end before `p`
    // is destroyed.
    dribble.join();
}

// ---- write_text ----------------------------------------------------------

TEST(WriteText, SendsWholeTextInChunksOfAtMost1000Bytes) {
    // Packet-mode pair: each send arrives as one record, so chunk sizes show.
    Pair p(SOCK_SEQPACKET);
    std::string text;
    // 1000 % 26 is 12, so neighbouring chunks start at different letters and a swap would show.
    for (int i = 0; i < 5000; i++) text += (char)('a' + i % 26);
    std::string got;
    int biggest = 0;
    std::thread reader([&] {
        // Larger than 1000 because recv cuts a record to the buffer's size, which would hide an
        // oversized chunk.
        char buf[4096];
        for (int i = 0; i < 100 && got.size() < text.size(); i++) {
            ssize_t n = recv(p.peer, buf, sizeof(buf), 0);
            if (n <= 0) break;
            if (n > biggest) biggest = (int)n;
            got.append(buf, n);
        }
    });
    EXPECT_EQ(write_text(p.us, text.c_str()), 5000);
    // `got` and `biggest` are written by the reader without a lock, so they may be read only after
    // the join.
    reader.join();
    EXPECT_EQ(got, text);
    EXPECT_LE(biggest, 1000);
    EXPECT_EQ(biggest, 1000);
    EXPECT_EQ(write_text(p.us, ""), 0);
}

TEST(WriteText, PeerThatStopsReadingTimesOutAfterFiveSeconds) {
    Pair p;
    int small = 4096;
    setsockopt(p.us, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    std::string text(1 << 20, 'x');
    double t0 = now_s();
    // The result is -1 even though the socket took the first part of the text; a partial send
    // isn't reported as a count.
    EXPECT_EQ(write_text(p.us, text.c_str()), -1);
    double waited = now_s() - t0;
    EXPECT_GE(waited, 4.5);
    EXPECT_LT(waited, 8.0);
}

TEST(WriteText, ClosedPeerFailsWithoutKillingTheProcess) {
    // SIGPIPE keeps its default action here: a write without MSG_NOSIGNAL
    // would end the test process.
    signal(SIGPIPE, SIG_DFL);
    Pair p;
    close(p.peer);
    p.peer = -1;
    EXPECT_EQ(write_text(p.us, "HTTP/1.0 200 OK\r\n"), -1);
}
