// HTTP/1.0 status server: one GET request per TCP connection, answered with a
// JSON status document or the help text, then the connection is closed.
// Enabled by SERVER_HTTP_ADDR / SERVER_HTTP_PORT (config/settings.h).  The
// connections are served by the connection loop of monitor/http_loop.h, which
// also sets the limits (per-byte and whole-request deadlines, connections per
// address and in all).
#pragma once

#include <stdint.h>

#include "monitor/http_loop.h"

#define HTTP_CMD_SIZE 100      // command buffer
#define HTTP_PAR_SIZE 1000     // parameter buffer
#define HTTP_HEADER_SIZE 1000  // response header buffer

// Starts the status server's connection loop on a thread of its own and
// returns at once; does nothing unless SERVER_HTTP_PORT is 1 ... 65535.
void Start_HTTP_Server();
// Reads one line from a blocking socket into s: the line feed ends it,
// carriage returns are dropped, at most maxlen - 2 characters are kept (the
// rest stays in the socket as the next line).  Waits at most 5 s for each
// byte.  Returns the length, or -1 on time-out, error or a closed connection.
int gett(int fd, char *s, int maxlen);
// Splits a request line "GET <path>/<cmd>?<par> ..." into cmd (at most
// max_cmd - 2 characters, else rejected) and par (cut to max_par - 2).
// 1 when it is a GET with a '?', else 0.
int Parse_HTTP_Req(const char *s, char *cmd, char *par, int max_cmd, int max_par);
// Builds the response for cmd/par, header then document, into out (size
// bytes, at least HTTP_HEADER_SIZE + HTTP_BODY_SIZE), ended by a zero byte.
// Returns the whole length; *header_len gets the header's.
int Build_HTTP_Response(const char *cmd, const char *par, char *out, int size, int *header_len);
// Builds the document for cmd/par and sends header and body on a blocking
// socket.  1 when both were sent whole.
int Process_HTTP_Cmd(int fd, const char *cmd, const char *par);
// Sends the text s in chunks of at most 1000 bytes, waiting at most 5 s for
// the socket to become writable before each.  The length of s, or -1 (the rest
// is dropped) on time-out or a failed write.
int write_text(int fd, const char *s);

// The status server's connection counters, for monitoring: connections held
// now, and connections closed unserved since start-up because a limit was
// reached (per address, or in all).
int http_connections_open();
uint64_t http_connections_refused();
