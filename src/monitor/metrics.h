// Prometheus metrics endpoint (key SERVER_METRICS): GET /metrics answered in
// the text exposition format 0.0.4 from a listener thread of its own.  The
// client table is copied under the main lock in one short pass; everything
// else (formatting, socket waits) runs outside it, so a slow or hostile
// scraper never holds up the data path.  Connections are served one at a
// time, each within METRICS_DEADLINE_MS, so the endpoint costs one thread.
#pragma once

#include <stddef.h>

#define METRICS_DEADLINE_MS 5000   // a whole connection: request read, answer written
#define METRICS_REQUEST_MAX 4096   // request bytes read at most; the request line must fit
#define METRICS_BUFFER_SIZE 65536  // formatted text is sent in pieces of at most this size
#define METRICS_LISTEN_BACKLOG 16

// Starts the listener thread and returns at once; does nothing unless
// SERVER_METRICS_PORT is 1 ... 65535.
void Start_Metrics_Server();

// Writes the whole exposition text (without HTTP header) to fd: takes the
// snapshot, then formats and sends it in pieces.  Each write waits at most
// until deadline_ms (CLOCK_MONOTONIC milliseconds; 0: no limit).  1 when all
// was written.
int Write_Metrics(int fd, unsigned long long deadline_ms);

// Answers one accepted connection (reads the request, writes the answer,
// closes fd): 200 with the metrics for GET /metrics, 404 for other paths, 400
// for what is not a GET request.
void Serve_Metrics_Connection(int fd);
