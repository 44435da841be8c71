// Creation of a bound IPv4 socket.
#include "devices/create_and_bind.h"

#include <errno.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

int CreateAndBind(uint32_t addr, int port, int *psock, int mode) {
    *psock = socket(AF_INET, mode, 0);
    if (*psock < 0) return -1;
    if (port != 0) {
        // A restarted listener must be able to take its port back while old
        // connections are still in TIME_WAIT.
        int on = 1;
        setsockopt(*psock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    }
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof(sa));
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = addr;
    sa.sin_port = htons((uint16_t)port);
    if (bind(*psock, (struct sockaddr *)&sa, sizeof(sa)) != 0) {
        // Keep errno of the bind for the caller's message across close().
        int err = errno;
        close(*psock);
        errno = err;
        return -1;
    }
    return 0;
}
