// A connection loop for small one-request HTTP/1.0 services (the status server,
// and any other listener of the same kind): one thread owns the listening
// socket and every accepted connection, all non-blocking under one epoll set,
// so idle or slow peers cost a descriptor and a small record each, never a
// thread.  Each connection sends one request line and header lines, gets one
// response and is closed.
//
// Limits that keep the service answering under abuse:
//   - each byte of the request must come within HTTP_WAIT_MS of the one before,
//     and the request line with all headers within HTTP_REQUEST_MS of the
//     connect, whatever the byte rate;
//   - at most HTTP_PER_SOURCE connections are held per peer IPv4 address; a
//     further one is closed at once;
//   - at most HTTP_MAX_CONNECTIONS are held in all; when full, the oldest
//     connection still sending its request is closed to make room (so a flood
//     from many addresses delays a fresh request by at most its own sending).
// A response is written in pieces of at most HTTP_CHUNK bytes, each within
// HTTP_WAIT_MS.
#pragma once

#include <stdint.h>

#include <atomic>

#define HTTP_LINE_SIZE 10000   // request and header line buffer, bytes
#define HTTP_WAIT_MS 5000      // per byte read, per 1000-byte chunk written
#define HTTP_REQUEST_MS 10000  // request line and headers, whole
#define HTTP_CHUNK 1000        // largest single write of a response
#define HTTP_MAX_HEADERS 1000  // header lines read and discarded at most
#define HTTP_LISTEN_BACKLOG 32
#define HTTP_PER_SOURCE 16        // connections held per peer address
#define HTTP_MAX_CONNECTIONS 512  // connections held at once
#define HTTP_RESPONSE_MAX 70000   // largest response, header included

// One line of a request as it arrives byte by byte: the line feed ends it,
// carriage returns are dropped, and it is cut after maxlen - 2 stored
// characters (the rest of the line is the next line).  buf (maxlen bytes) may
// be null when only the length matters.
struct HTTP_LINE {
    char *buf;
    int maxlen;
    int n;  // characters stored so far
};
// Takes one byte.  1 when the line is complete: buf (if any) is terminated and
// n is its length; the caller resets n to 0 for the next line.
int http_line_put(HTTP_LINE *line, char c);

struct HTTP_LOOP {
    uint32_t addr;  // listening address, network order
    int port;       // 1 ... 65535
    // Level-3 log lines "TCP connect ..." and "HTTP conn %d closed" per connection.
    int log_connections;
    // Called on the loop thread with the request line: 1 to read the header
    // lines, 0 to close the connection without a response.
    int (*accept_request)(const char *line);
    // Called on the loop thread once the headers are read: writes the whole
    // response (at most size bytes) into out and returns its length, or -1 to
    // close without a response.  It may take the main lock briefly.
    int (*respond)(const char *line, char *out, int size);

    // Read from any thread (relaxed: monitoring counters).
    std::atomic<int> open{0};          // connections held now
    std::atomic<uint64_t> refused{0};  // connections closed unserved by a limit
};

// Starts the loop on a detached thread of its own and returns at once; 0 on
// success.  The thread binds after one second, retries a failed bind or listen
// every two seconds and rebuilds the listening socket a second after a failed
// accept, for ever, logging "Can't bind - %s", "can't listen - %s" and
// "Incoming TCP connect broken".  `loop` must live as long as the process.
int http_loop_start(HTTP_LOOP *loop);
