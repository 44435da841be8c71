// braidhubctl's side of the status server: one GET per connection, as the
// server answers it (HTTP/1.0, the body up to the close or Content-Length).
#pragma once

#include <stdint.h>

#include <string>

// "ADDR:PORT" (dotted IPv4, port 1..65535) into network-order address and
// host-order port.  1 or 0.
int Ctl_Parse_Server(const char *s, uint32_t *addr, int *port);

// GET /<path> from addr:port within timeout_ms in all (connect, send and the
// whole answer).  1 with the body of a 200 answer in *body; 0 with the reason
// in *err (refused, timed out, not HTTP, status other than 200, body shorter
// than announced).
int Ctl_Http_Get(uint32_t addr, int port, const char *path, int timeout_ms, std::string *body, std::string *err);
