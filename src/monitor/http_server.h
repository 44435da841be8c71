// HTTP/1.0 status server: one GET request per TCP connection, answered with a
// JSON status document or the help text, then the connection is closed.
// Enabled by SERVER_HTTP_ADDR / SERVER_HTTP_PORT (config/settings.h).
#pragma once

#include <stdint.h>

#define HTTP_LINE_SIZE 10000   // request and header line buffer, bytes
#define HTTP_CMD_SIZE 100      // command buffer
#define HTTP_PAR_SIZE 1000     // parameter buffer
#define HTTP_HEADER_SIZE 1000  // response header buffer
#define HTTP_WAIT_MS 5000      // per byte read, per 1000-byte chunk written
#define HTTP_CHUNK 1000        // largest single write of a response
#define HTTP_MAX_HEADERS 1000  // header lines read and discarded at most
#define HTTP_LISTEN_BACKLOG 32
// Connection threads alive at once.  The port is unauthenticated, so without a
// cap any peer could make the process start threads until it runs out of
// memory; a connection beyond the cap is closed at once.
#define HTTP_MAX_CONNECTIONS 256

// Starts the listener on a detached thread of its own and returns at once;
// does nothing unless SERVER_HTTP_PORT is 1 ... 65535.
void Start_HTTP_Server();
// Serves one accepted connection; arg carries the socket descriptor
// (intptr_t).  Closes the socket before it returns.
void *Thread_HTTP(void *arg);
// Reads one line from a socket into s: the line feed ends it, carriage returns
// are dropped, at most maxlen - 2 characters are kept (the rest stays in the
// socket as the next line).  Waits at most 5 s for each byte.  Returns the
// length, or -1 on time-out, error or a closed connection.
int gett(int fd, char *s, int maxlen);
// Splits a request line "GET <path>/<cmd>?<par> ..." into cmd (at most
// max_cmd - 2 characters, else rejected) and par (cut to max_par - 2).
// 1 when it is a GET with a '?', else 0.
int Parse_HTTP_Req(const char *s, char *cmd, char *par, int max_cmd, int max_par);
// Builds the document for cmd/par and sends header and body.  1 when both
// were sent whole.
int Process_HTTP_Cmd(int fd, const char *cmd, const char *par);
// Sends the text s in chunks of at most 1000 bytes, waiting at most 5 s for
// the socket to become writable before each.  The length of s, or -1 (the rest
// is dropped) on time-out or a failed write.
int write_text(int fd, const char *s);

// Connection threads alive now (for the status of the cap).
int http_connections_open();
