/*
 * Makes an IPv4 socket ready for a test in one call; the caller owns the returned descriptor and
 * closes it.
 */
#include "support/test_sockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

int bound_socket(int type, const char *addr, uint16_t port) {
    int s = socket(AF_INET, type, 0);
    if (s < 0) return -1;
    int one = 1;
    // Must precede bind, so a TCP port with connections still in TIME_WAIT can be bound again.
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    struct timeval tv = {3, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    // inet_addr already returns network order, so unlike the port it needs no swap.
    a.sin_addr.s_addr = inet_addr(addr);
    if (bind(s, (struct sockaddr *)&a, sizeof(a)) != 0) {
        close(s);
        return -1;
    }
    return s;
}
