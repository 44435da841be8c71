// HTTP/1.0 status server: listener thread, per-connection threads, request
// reading and parsing, response writing.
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
#include "devices/create_and_bind.h"
#include "monitor/status_docs.h"
#include "runtime/definitions.h"
#include "runtime/functions.h"

// Connection threads alive; raised by the listener before a thread starts,
// lowered by the thread as its last act.
static volatile int http_threads = 0;

int http_connections_open() { return __atomic_load_n(&http_threads, __ATOMIC_SEQ_CST); }

// Milliseconds of the real monotonic clock: socket waits run on real time, not
// on the protocol clock.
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
    int n = 0;
    s[0] = 0;
    while (n < maxlen - 2) {
        if (!wait_fd(fd, POLLIN)) return -1;
        char c;
        ssize_t r = recv(fd, &c, 1, 0);
        if (r <= 0) return -1;
        if (c == '\n') break;
        if (c == '\r') continue;
        s[n++] = c;
    }
    s[n] = 0;
    return n;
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

int Process_HTTP_Cmd(int fd, const char *cmd, const char *par) {
    // 65 KB on the connection thread's 4 MB stack: each connection owns its buffers.
    char body[HTTP_BODY_SIZE];
    memset(body, 0, sizeof(body));
    if (strcmp(cmd, "get") == 0 && strcmp(par, "info") == 0)
        Fill_HTTP_Info(body);
    else if (strcmp(cmd, "get") == 0 && strncmp(par, "list", 4) == 0)
        Fill_HTTP_List((char *)par, body);
    else
        Fill_HTTP_Help(body);
    body[sizeof(body) - 1] = 0;

    char header[HTTP_HEADER_SIZE];
    snprintf(header, sizeof(header),
             "HTTP/1.0 200 OK\r\nServer: dummy\r\nConnection: close\r\nContent-Type: text/html; "
             "charset=utf-8\r\nContent-Length: %d\r\n\r\n",
             (int)strlen(body));
    if (write_text(fd, header) < 0) return 0;
    if (write_text(fd, body) < 0) return 0;
    return 1;
}

void *Thread_HTTP(void *arg) {
    int fd = (int)(intptr_t)arg;
    char line[HTTP_LINE_SIZE];
    char cmd[HTTP_CMD_SIZE];
    char par[HTTP_PAR_SIZE];
    if (gett(fd, line, sizeof(line)) >= 0 && Parse_HTTP_Req(line, cmd, par, sizeof(cmd), sizeof(par))) {
        // Headers are read and discarded up to the blank line that ends them.
        int r = -1;
        for (int i = 0; i < HTTP_MAX_HEADERS; i++) {
            r = gett(fd, line, sizeof(line));
            if (r <= 0) break;
        }
        if (r >= 0) {
            printf("get cmd %s par=%s\n", cmd, par);
            Process_HTTP_Cmd(fd, cmd, par);
        }
    }
    close(fd);
    Log(3, "HTTP conn %d closed\n", fd);
    __atomic_sub_fetch(&http_threads, 1, __ATOMIC_SEQ_CST);
    return nullptr;
}

static int start_detached(void *(*body)(void *), void *arg) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, THREAD_STACK_MAX);
    pthread_t t;
    int r = pthread_create(&t, &attr, body, arg);
    pthread_attr_destroy(&attr);
    return r;
}

// Hands one accepted connection to a thread of its own, unless the cap of
// connection threads is reached.
static void serve_connection(int fd, const struct sockaddr_in &peer) {
    const uint8_t *a = (const uint8_t *)&peer.sin_addr.s_addr;
    Log(3, "TCP connect %d from %d.%d.%d.%d:%d", fd, a[0], a[1], a[2], a[3], ntohs(peer.sin_port));
    if (__atomic_add_fetch(&http_threads, 1, __ATOMIC_SEQ_CST) > HTTP_MAX_CONNECTIONS) {
        __atomic_sub_fetch(&http_threads, 1, __ATOMIC_SEQ_CST);
        close(fd);
        Log(3, "HTTP conn %d refused: %d connections open\n", fd, HTTP_MAX_CONNECTIONS);
        return;
    }
    if (start_detached(Thread_HTTP, (void *)(intptr_t)fd) != 0) {
        __atomic_sub_fetch(&http_threads, 1, __ATOMIC_SEQ_CST);
        close(fd);
        Log(3, "HTTP conn %d closed: no thread\n", fd);
    }
}

// Listener: binds, listens and accepts for ever; any failure rebuilds the
// listening socket after at least one second, so a busy port is retried
// every two seconds.
static void *Thread_HTTP_Listen(void *) {
    for (;;) {
        sleep(1);
        int sock = -1;
        if (CreateAndBind(SERVER_HTTP_ADDR, SERVER_HTTP_PORT, &sock, SOCK_STREAM) != 0) {
            Log(1, "Can't bind - %s\n", strerror(errno));
            sleep(1);
            continue;
        }
        if (listen(sock, HTTP_LISTEN_BACKLOG) != 0) {
            Log(1, "can't listen - %s\n", strerror(errno));
            sleep(1);
            close(sock);
            continue;
        }
        for (;;) {
            struct sockaddr_in peer;
            socklen_t plen = sizeof(peer);
            memset(&peer, 0, sizeof(peer));
            int fd = accept(sock, (struct sockaddr *)&peer, &plen);
            // Descriptor 0 is a real connection when standard input is closed.
            if (fd < 0) {
                Log(1, "Incoming TCP connect broken\n");
                close(sock);
                break;
            }
            serve_connection(fd, peer);
        }
    }
    return nullptr;
}

void Start_HTTP_Server() {
    if (SERVER_HTTP_PORT <= 0 || SERVER_HTTP_PORT > 65535) return;
    if (start_detached(Thread_HTTP_Listen, nullptr) != 0) Log(1, "Can't start HTTP server thread\n");
}
