// Creation of a bound IPv4 socket, used by the status server's listener.
#pragma once

#include <stdint.h>

// Creates an IPv4 socket of type `mode` (SOCK_STREAM, SOCK_DGRAM) into *psock
// and binds it to addr:port (addr in network byte order, port in host order).
// Address reuse is set when port is not 0.  Returns 0 on success, -1 on
// failure; after a failed bind the socket is closed and *psock must not be
// used (it still holds the closed descriptor).
int CreateAndBind(uint32_t addr, int port, int *psock, int mode);
