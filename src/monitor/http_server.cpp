// HTTP/1.0 status server: request parsing and responses, served by the
// connection loop; the blocking line reader and writer for single sockets.
#include "monitor/http_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "config/settings.h"
#include "monitor/status_docs.h"
#include "runtime/definitions.h"
#include "runtime/functions.h"

static uint64_t mono_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000 + (uint64_t)ts.tv_nsec / 1000000;
}

// Waits at most HTTP_WAIT_MS for fd to become ready for `events`.  1 when it
// is, 0 on time-out or error.  An interrupted wait resumes with the time left.
static int wait_fd(int fd, short events) {
    uint64_t deadline = mono_ms() + HTTP_WAIT_MS;
    for (;;) {
        struct pollfd p;
        p.fd = fd;
        p.events = events;
        p.revents = 0;
        uint64_t now = mono_ms();
        int ms = now >= deadline ? 0 : (int)(deadline - now);
        int r = poll(&p, 1, ms);
        if (r > 0) return 1;
        if (r == 0 || errno != EINTR) return 0;
    }
}

int gett(int fd, char *s, int maxlen) {
    s[0] = 0;
    if (maxlen - 2 <= 0) return 0;
    HTTP_LINE line = {s, maxlen, 0};
    for (;;) {
        if (!wait_fd(fd, POLLIN)) return -1;
        char c;
        ssize_t r = recv(fd, &c, 1, 0);
        if (r <= 0) return -1;
        if (http_line_put(&line, c)) return line.n;
    }
}

int Parse_HTTP_Req(const char *s, char *cmd, char *par, int max_cmd, int max_par) {
    cmd[0] = 0;
    par[0] = 0;
    if (strncmp(s, "GET ", 4) != 0) return 0;
    const char *q = strchr(s + 4, '?');
    if (q == nullptr) return 0;

    // The command runs back from the '?' to the nearest '/' or blank; the blank
    // behind GET (position 3) bounds the search.
    const char *c = q;
    while (c > s + 3 && c[-1] != '/' && c[-1] != ' ') c--;
    int clen = (int)(q - c);
    if (clen > max_cmd - 2) return 0;
    memcpy(cmd, c, clen);
    cmd[clen] = 0;

    // The parameter ends at the first control byte or blank (normally the
    // blank before the protocol version).
    const unsigned char *p = (const unsigned char *)q + 1;
    int plen = 0;
    while (plen < max_par - 2 && p[plen] >= 33) plen++;
    memcpy(par, p, plen);
    par[plen] = 0;
    return 1;
}

int write_text(int fd, const char *s) {
    int len = (int)strlen(s);
    int sent = 0;
    while (sent < len) {
        if (!wait_fd(fd, POLLOUT)) return -1;
        int chunk = len - sent;
        if (chunk > HTTP_CHUNK) chunk = HTTP_CHUNK;
        // MSG_NOSIGNAL: a peer that went away must not kill the process.
        ssize_t w = send(fd, s + sent, chunk, MSG_NOSIGNAL);
        if (w <= 0) return -1;
        sent += (int)w;  // a short write goes on from where it stopped
    }
    return len;
}

int Build_HTTP_Response(const char *cmd, const char *par, char *out, int size, int *header_len) {
    // 65 KB on the caller's stack (the loop thread's is 4 MB).
    char body[HTTP_BODY_SIZE];
    memset(body, 0, sizeof(body));
    if (strcmp(cmd, "get") == 0 && strcmp(par, "info") == 0)
        Fill_HTTP_Info(body);
    else if (strcmp(cmd, "get") == 0 && strncmp(par, "list", 4) == 0)
        Fill_HTTP_List((char *)par, body);
    else
        Fill_HTTP_Help(body);
    body[sizeof(body) - 1] = 0;
    int body_len = (int)strlen(body);

    int h = snprintf(out, size,
                     "HTTP/1.0 200 OK\r\nServer: dummy\r\nConnection: close\r\nContent-Type: text/html; "
                     "charset=utf-8\r\nContent-Length: %d\r\n\r\n",
                     body_len);
    if (h < 0) h = 0;
    if (h > size - 1) h = size - 1;
    int room = size - 1 - h;
    if (body_len > room) body_len = room;
    memcpy(out + h, body, body_len);
    out[h + body_len] = 0;
    *header_len = h;
    return h + body_len;
}

int Process_HTTP_Cmd(int fd, const char *cmd, const char *par) {
    static thread_local char out[HTTP_RESPONSE_MAX];
    int header_len = 0;
    Build_HTTP_Response(cmd, par, out, sizeof(out), &header_len);
    char saved = out[header_len];
    out[header_len] = 0;
    int ok = write_text(fd, out) >= 0;
    out[header_len] = saved;
    return ok && write_text(fd, out + header_len) >= 0;
}

namespace {

int status_accept_request(const char *line) {
    char cmd[HTTP_CMD_SIZE], par[HTTP_PAR_SIZE];
    return Parse_HTTP_Req(line, cmd, par, sizeof(cmd), sizeof(par));
}

int status_respond(const char *line, char *out, int size) {
    char cmd[HTTP_CMD_SIZE], par[HTTP_PAR_SIZE];
    if (!Parse_HTTP_Req(line, cmd, par, sizeof(cmd), sizeof(par))) return -1;
    printf("get cmd %s par=%s\n", cmd, par);
    int header_len;
    return Build_HTTP_Response(cmd, par, out, size, &header_len);
}

HTTP_LOOP status_loop;

}  // namespace

int http_connections_open() { return status_loop.open.load(std::memory_order_relaxed); }
uint64_t http_connections_refused() { return status_loop.refused.load(std::memory_order_relaxed); }

void Start_HTTP_Server() {
    if (SERVER_HTTP_PORT <= 0 || SERVER_HTTP_PORT > 65535) return;
    static std::atomic<bool> started{false};
    if (started.exchange(true)) return;  // one status server per process
    status_loop.addr = SERVER_HTTP_ADDR;
    status_loop.port = SERVER_HTTP_PORT;
    status_loop.log_connections = 1;
    status_loop.accept_request = status_accept_request;
    status_loop.respond = status_respond;
    if (http_loop_start(&status_loop) != 0) Log(1, "Can't start HTTP server thread\n");
}
