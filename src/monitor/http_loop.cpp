// The HTTP connection loop: listener upkeep, accepting under the per-address
// and total limits, incremental request reading, deadlines, response writing.
#include "monitor/http_loop.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <unordered_map>

#include "devices/create_and_bind.h"
#include "runtime/definitions.h"
#include "runtime/functions.h"

int http_line_put(HTTP_LINE *line, char c) {
    if (c == '\n') {
        if (line->buf != nullptr) line->buf[line->n] = 0;
        return 1;
    }
    if (c == '\r') return 0;
    if (line->buf != nullptr) line->buf[line->n] = c;
    line->n++;
    if (line->n < line->maxlen - 2) return 0;
    if (line->buf != nullptr) line->buf[line->n] = 0;
    return 1;
}

namespace {

// Milliseconds of the real monotonic clock: socket deadlines run on real
// time, not on the protocol clock.
uint64_t mono_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000 + (uint64_t)ts.tv_nsec / 1000000;
}

enum Phase { READ_REQUEST, READ_HEADERS, WRITE_RESPONSE };

struct CONN {
    int fd;
    uint32_t src;  // peer address, network order
    Phase phase;
    uint64_t accepted_ms;
    uint64_t last_io_ms;  // last byte read, or last piece of the response written
    HTTP_LINE line;       // the line being read; its buffer only for the request line
    char *request;        // the request line once complete
    int headers;          // header lines read
    char *out;            // the response
    int out_len, out_sent;
    bool dead;
    CONN *prev, *next;  // in the order of accepting, oldest first
};

struct LOOP_STATE {
    HTTP_LOOP *loop;
    int ep = -1;
    int listener = -1;
    uint64_t listen_at = 0;  // when to (re)build the listening socket
    CONN *oldest = nullptr, *newest = nullptr;
    CONN *graveyard = nullptr;  // closed during one batch of events, freed after it
    std::unordered_map<uint32_t, int> per_source;
    char scratch[65536];
    char response[HTTP_RESPONSE_MAX];
};

void unlink_conn(LOOP_STATE *s, CONN *c) {
    if (c->prev != nullptr)
        c->prev->next = c->next;
    else
        s->oldest = c->next;
    if (c->next != nullptr)
        c->next->prev = c->prev;
    else
        s->newest = c->prev;
}

void close_conn(LOOP_STATE *s, CONN *c) {
    if (c->dead) return;
    c->dead = true;
    s->loop->open.fetch_sub(1, std::memory_order_relaxed);  // before the peer can see the close
    epoll_ctl(s->ep, EPOLL_CTL_DEL, c->fd, nullptr);
    close(c->fd);
    if (s->loop->log_connections) Log(3, "HTTP conn %d closed\n", c->fd);
    auto it = s->per_source.find(c->src);
    if (it != s->per_source.end() && --it->second <= 0) s->per_source.erase(it);
    unlink_conn(s, c);
    c->next = s->graveyard;
    s->graveyard = c;
}

void free_graveyard(LOOP_STATE *s) {
    while (s->graveyard != nullptr) {
        CONN *c = s->graveyard;
        s->graveyard = c->next;
        free(c->line.buf);
        free(c->request);
        free(c->out);
        free(c);
    }
}

// Writes what the socket takes, a piece of at most HTTP_CHUNK bytes at a time.
// Closes the connection when all is sent or a write fails.
void write_some(LOOP_STATE *s, CONN *c, uint64_t now) {
    while (c->out_sent < c->out_len) {
        int piece = c->out_len - c->out_sent;
        if (piece > HTTP_CHUNK) piece = HTTP_CHUNK;
        // MSG_NOSIGNAL: a peer that went away must not kill the process.
        ssize_t w = send(c->fd, c->out + c->out_sent, piece, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (w <= 0) {
            close_conn(s, c);
            return;
        }
        c->out_sent += (int)w;
        c->last_io_ms = now;
    }
    close_conn(s, c);
}

void respond(LOOP_STATE *s, CONN *c, uint64_t now) {
    int len = s->loop->respond(c->request, s->response, sizeof(s->response));
    if (len < 0) {
        close_conn(s, c);
        return;
    }
    if (len > (int)sizeof(s->response)) len = (int)sizeof(s->response);
    c->out = (char *)malloc(len > 0 ? len : 1);
    if (c->out == nullptr) {
        close_conn(s, c);
        return;
    }
    memcpy(c->out, s->response, len);
    c->out_len = len;
    c->out_sent = 0;
    c->phase = WRITE_RESPONSE;
    c->last_io_ms = now;  // the first piece gets its full wait
    struct epoll_event ev;
    memset(&ev, 0, sizeof(ev));
    ev.events = EPOLLOUT;
    ev.data.ptr = c;
    epoll_ctl(s->ep, EPOLL_CTL_MOD, c->fd, &ev);
    write_some(s, c, now);
}

// Feeds received bytes through the request reading.  Returns false once the
// connection needs no more input (closed, or its response is on the way).
bool feed(LOOP_STATE *s, CONN *c, const char *p, ssize_t n, uint64_t now) {
    for (ssize_t i = 0; i < n; i++) {
        if (!http_line_put(&c->line, p[i])) continue;
        if (c->phase == READ_REQUEST) {
            if (!s->loop->accept_request(c->line.buf)) {
                close_conn(s, c);
                return false;
            }
            c->request = c->line.buf;
            c->line.buf = nullptr;  // header lines are only counted
            c->line.n = 0;
            c->phase = READ_HEADERS;
            continue;
        }
        // Header lines end at the empty one, or after HTTP_MAX_HEADERS lines.
        int len = c->line.n;
        c->line.n = 0;
        c->headers++;
        if (len == 0 || c->headers >= HTTP_MAX_HEADERS) {
            respond(s, c, now);
            return false;
        }
    }
    return true;
}

void read_some(LOOP_STATE *s, CONN *c, uint64_t now) {
    // A bounded number of reads per wake-up keeps one fast sender from
    // holding the loop.
    for (int round = 0; round < 16; round++) {
        ssize_t r = recv(c->fd, s->scratch, sizeof(s->scratch), 0);
        if (r > 0) {
            c->last_io_ms = now;
            if (!feed(s, c, s->scratch, r, now)) return;
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        close_conn(s, c);  // closed by the peer before the request was whole, or an error
        return;
    }
}

bool transient_accept_error(int e) {
    // Errors of the one connection being accepted (accept(2)), and an empty queue.
    return e == EAGAIN || e == EWOULDBLOCK || e == EINTR || e == ECONNABORTED || e == EPROTO || e == ENETDOWN ||
           e == ENOPROTOOPT || e == EHOSTDOWN || e == ENONET || e == EHOSTUNREACH || e == EOPNOTSUPP ||
           e == ENETUNREACH || e == EPERM;
}

// Counted and logged before the close, so that whoever sees the close also
// sees the count.
void refuse(LOOP_STATE *s, int fd, const char *why, int count) {
    s->loop->refused.fetch_add(1, std::memory_order_relaxed);
    if (s->loop->log_connections) Log(3, "HTTP conn %d refused: %d connections %s\n", fd, count, why);
    close(fd);
}

void accept_some(LOOP_STATE *s, uint64_t now) {
    for (int round = 0; round < 64; round++) {
        struct sockaddr_in peer;
        socklen_t plen = sizeof(peer);
        memset(&peer, 0, sizeof(peer));
        int fd = accept4(s->listener, (struct sockaddr *)&peer, &plen, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (transient_accept_error(errno)) return;
            Log(1, "Incoming TCP connect broken\n");
            epoll_ctl(s->ep, EPOLL_CTL_DEL, s->listener, nullptr);
            close(s->listener);
            s->listener = -1;
            s->listen_at = now + 1000;
            return;
        }
        const uint8_t *a = (const uint8_t *)&peer.sin_addr.s_addr;
        if (s->loop->log_connections)
            Log(3, "TCP connect %d from %d.%d.%d.%d:%d", fd, a[0], a[1], a[2], a[3], ntohs(peer.sin_port));

        uint32_t src = peer.sin_addr.s_addr;
        auto it = s->per_source.find(src);
        int from_here = it == s->per_source.end() ? 0 : it->second;
        if (from_here >= HTTP_PER_SOURCE) {
            refuse(s, fd, "open from that address", from_here);
            continue;
        }
        if (s->loop->open.load(std::memory_order_relaxed) >= HTTP_MAX_CONNECTIONS) {
            CONN *victim = s->oldest;
            while (victim != nullptr && victim->phase == WRITE_RESPONSE) victim = victim->next;
            if (victim == nullptr) {
                refuse(s, fd, "open", HTTP_MAX_CONNECTIONS);
                continue;
            }
            s->loop->refused.fetch_add(1, std::memory_order_relaxed);
            if (s->loop->log_connections)
                Log(3, "HTTP conn %d dropped for a newer one: %d connections open\n", victim->fd, HTTP_MAX_CONNECTIONS);
            close_conn(s, victim);
        }

        CONN *c = (CONN *)calloc(1, sizeof(CONN));
        char *buf = (char *)malloc(HTTP_LINE_SIZE);
        if (c == nullptr || buf == nullptr) {
            free(c);
            free(buf);
            refuse(s, fd, "open, no memory for another", s->loop->open.load(std::memory_order_relaxed));
            continue;
        }
        c->fd = fd;
        c->src = src;
        c->phase = READ_REQUEST;
        c->accepted_ms = c->last_io_ms = now;
        c->line = HTTP_LINE{buf, HTTP_LINE_SIZE, 0};
        struct epoll_event ev;
        memset(&ev, 0, sizeof(ev));
        ev.events = EPOLLIN;
        ev.data.ptr = c;
        if (epoll_ctl(s->ep, EPOLL_CTL_ADD, fd, &ev) != 0) {
            free(c);
            free(buf);
            refuse(s, fd, "open, cannot watch another", s->loop->open.load(std::memory_order_relaxed));
            continue;
        }
        s->per_source[src] = from_here + 1;
        s->loop->open.fetch_add(1, std::memory_order_relaxed);
        c->prev = s->newest;
        if (s->newest != nullptr)
            s->newest->next = c;
        else
            s->oldest = c;
        s->newest = c;
    }
}

void try_listen(LOOP_STATE *s, uint64_t now) {
    int sock = -1;
    if (CreateAndBind(s->loop->addr, s->loop->port, &sock, SOCK_STREAM) != 0) {
        Log(1, "Can't bind - %s\n", strerror(errno));
        s->listen_at = now + 2000;
        return;
    }
    if (listen(sock, HTTP_LISTEN_BACKLOG) != 0) {
        Log(1, "can't listen - %s\n", strerror(errno));
        close(sock);
        s->listen_at = now + 2000;
        return;
    }
    struct epoll_event ev;
    memset(&ev, 0, sizeof(ev));
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;  // the listener
    if (fcntl(sock, F_SETFL, O_NONBLOCK) != 0 || epoll_ctl(s->ep, EPOLL_CTL_ADD, sock, &ev) != 0) {
        Log(1, "can't listen - %s\n", strerror(errno));
        close(sock);
        s->listen_at = now + 2000;
        return;
    }
    s->listener = sock;
}

// Closes connections past their deadlines; returns the earliest deadline left.
uint64_t expire(LOOP_STATE *s, uint64_t now) {
    uint64_t next = now + 1000;
    for (CONN *c = s->oldest; c != nullptr;) {
        CONN *after = c->next;
        uint64_t due = c->last_io_ms + HTTP_WAIT_MS;
        if (c->phase != WRITE_RESPONSE && c->accepted_ms + HTTP_REQUEST_MS < due)
            due = c->accepted_ms + HTTP_REQUEST_MS;
        if (due <= now)
            close_conn(s, c);
        else if (due < next)
            next = due;
        c = after;
    }
    return next;
}

void *loop_thread(void *arg) {
    LOOP_STATE *s = new LOOP_STATE;
    s->loop = (HTTP_LOOP *)arg;
    s->ep = epoll_create1(EPOLL_CLOEXEC);
    if (s->ep < 0) {
        Log(1, "Can't start HTTP server - %s\n", strerror(errno));
        delete s;
        return nullptr;
    }
    s->listen_at = mono_ms() + 1000;
    uint64_t next_check = 0;
    struct epoll_event events[64];
    for (;;) {
        uint64_t now = mono_ms();
        if (s->listener < 0 && now >= s->listen_at) try_listen(s, now);
        if (now >= next_check) next_check = expire(s, now);
        free_graveyard(s);

        uint64_t wake = next_check;
        if (s->listener < 0 && s->listen_at < wake) wake = s->listen_at;
        int timeout = wake > now ? (int)(wake - now) : 0;
        int n = epoll_wait(s->ep, events, 64, timeout);
        now = mono_ms();
        for (int i = 0; i < n; i++) {
            CONN *c = (CONN *)events[i].data.ptr;
            if (c == nullptr) {
                // New connections' deadlines lie beyond the next check, which
                // is never more than a second away.
                if (s->listener >= 0) accept_some(s, now);
                continue;
            }
            if (c->dead) continue;
            if (c->phase == WRITE_RESPONSE)
                write_some(s, c, now);
            else
                read_some(s, c, now);
        }
        free_graveyard(s);
    }
    return nullptr;
}

}  // namespace

int http_loop_start(HTTP_LOOP *loop) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, THREAD_STACK_MAX);
    pthread_t t;
    int r = pthread_create(&t, &attr, loop_thread, loop);
    pthread_attr_destroy(&attr);
    return r;
}
