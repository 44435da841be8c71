// A minimal HTTP/1.0 client with one deadline for the whole exchange.
#include "ctl_http.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

namespace {

// Fetches one document over HTTP on a non-blocking IPv4 socket. Ctl_Parse_Server turns the typed
// address into the numbers Ctl_Http_Get takes; that function then connects, sends the request,
// reads until the peer closes and checks the collected bytes. Before each socket step that may
// block, wait_fd polls against one absolute deadline taken at the start, so a slow connect leaves
// less time for the answer.
const size_t MAX_ANSWER = 1 << 20;  // the server's bodies are below 65,000 bytes

// Monotonic, so setting the system clock during a request neither shortens nor extends the
// deadline.
long long now_ms() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

// Waits for events on fd until the deadline.  1 ready, 0 timed out, -1 error.
int wait_fd(int fd, short events, long long deadline) {
    for (;;) {
        // Worked out anew on each pass, so a poll interrupted by a signal resumes with only the
        // time still left.
        long long left = deadline - now_ms();
        if (left <= 0) return 0;
        struct pollfd p = {fd, events, 0};
        int r = poll(&p, 1, (int)left);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return r;
        return 1;
    }
}

}  // namespace

int Ctl_Parse_Server(const char *s, uint32_t *addr, int *port) {
    const char *colon = strrchr(s, ':');
    // The host part must be non-empty and below 64 bytes, which leaves room in host for the
    // terminating zero.
    if (!colon || colon == s || (size_t)(colon - s) >= 64) return 0;
    char host[64];
    memcpy(host, s, (size_t)(colon - s));
    host[colon - s] = 0;
    struct in_addr a;
    if (inet_pton(AF_INET, host, &a) != 1) return 0;
    char *end = nullptr;
    long p = strtol(colon + 1, &end, 10);
    // The port text must be used up to its end: "8080" passes, while "8080x", an empty port and
    // 65536 are refused.
    if (end == colon + 1 || *end || p < 1 || p > 65535) return 0;
    *addr = a.s_addr;
    *port = (int)p;
    return 1;
}

int Ctl_Http_Get(uint32_t addr, int port, const char *path, int timeout_ms, std::string *body, std::string *err) {
    long long deadline = now_ms() + timeout_ms;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *err = std::string("socket: ") + strerror(errno);
        return 0;
    }
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof(sa));
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = addr;
    sa.sin_port = htons((uint16_t)port);
    // Declared before the first goto, because C++ forbids a jump to done past an initialised
    // variable; later locals sit in blocks of their own for the same reason.
    std::string answer;
    int ok = 0;
    char req[1100];
    int req_len = snprintf(req, sizeof(req), "GET /%s HTTP/1.0\r\n\r\n", path);
    size_t sent = 0;
    // snprintf returns the length it wanted to write, so a path that was cut off shows up here and
    // is never sent.
    if (req_len < 0 || req_len >= (int)sizeof(req)) {
        *err = "request too long";
        goto done;
    }
    if (connect(fd, (struct sockaddr *)&sa, sizeof(sa)) < 0 && errno != EINPROGRESS) {
        *err = std::string("connect: ") + strerror(errno);
        goto done;
    }
    if (wait_fd(fd, POLLOUT, deadline) <= 0) {
        *err = "connect: timed out";
        goto done;
    }
    {
        // A socket also polls writable when its connect has failed; SO_ERROR tells the two apart.
        int e = 0;
        socklen_t el = sizeof(e);
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &e, &el);
        if (e) {
            *err = std::string("connect: ") + strerror(e);
            goto done;
        }
    }
    while (sent < (size_t)req_len) {
        if (wait_fd(fd, POLLOUT, deadline) <= 0) {
            *err = "send: timed out";
            goto done;
        }
        // send may take only part of the request, hence the loop; MSG_NOSIGNAL turns a closed peer
        // into an error instead of a SIGPIPE that would end the program.
        ssize_t w = send(fd, req + sent, (size_t)req_len - sent, MSG_NOSIGNAL);
        if (w < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (w <= 0) {
            *err = std::string("send: ") + strerror(errno);
            goto done;
        }
        sent += (size_t)w;
    }
    for (;;) {
        int r = wait_fd(fd, POLLIN, deadline);
        if (r <= 0) {
            *err = "no complete answer in time";
            goto done;
        }
        char buf[16384];
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n < 0) {
            *err = std::string("recv: ") + strerror(errno);
            goto done;
        }
        if (n == 0) break;
        answer.append(buf, (size_t)n);
        if (answer.size() > MAX_ANSWER) {
            *err = "answer too long";
            goto done;
        }
    }
    {
        size_t head_end = answer.find("\r\n\r\n");
        if (answer.compare(0, 9, "HTTP/1.0 ") != 0 && answer.compare(0, 9, "HTTP/1.1 ") != 0) {
            *err = answer.empty() ? "connection closed without an answer" : "not an HTTP answer";
            goto done;
        }
        if (head_end == std::string::npos) {
            *err = "answer header not complete";
            goto done;
        }
        if (answer.compare(9, 3, "200") != 0) {
            *err = "status " + answer.substr(9, 3);
            goto done;
        }
        *body = answer.substr(head_end + 4);
        std::string head = answer.substr(0, head_end);
        // Header names may come in any case, so a lower-cased copy is searched; the 17 skipped
        // below is the length of "\r\ncontent-length:".
        for (char &c : head) c = (char)tolower((unsigned char)c);
        size_t cl = head.find("\r\ncontent-length:");
        if (cl != std::string::npos) {
            unsigned long want = strtoul(head.c_str() + cl + 17, nullptr, 10);
            if (body->size() < want) {
                *err = "answer shorter than its Content-Length";
                goto done;
            }
            // Bytes past the announced length are dropped: 120 received with 100 announced leaves
            // 100.
            body->resize(want);
        }
        ok = 1;
    }
done:
    close(fd);
    return ok;
}
