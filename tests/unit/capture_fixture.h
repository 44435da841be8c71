// Stand-ins for the local TUN and TAP devices: tun_fd and tap_fd point at one
// end of a SOCK_SEQPACKET pair each, so every packet the code under test
// writes can be read back whole from the other end.  Writes go straight to the
// descriptor (no relay pipe, no asynchronous ring).
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "config/settings.h"
#include "runtime/globals.h"

struct LocalCapture {
    int tun[2] = {-1, -1};
    int tap[2] = {-1, -1};

    static bool open_pair(int sv[2]) {
        if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv) != 0) return false;
        // Room for many thousands of small packets between two reads; the
        // forced form needs CAP_NET_ADMIN, which the test namespace gives.
        int big = 64 << 20;
        if (setsockopt(sv[0], SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof(big)) != 0)
            setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof(big));
        if (setsockopt(sv[1], SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof(big)) != 0)
            setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
        fcntl(sv[1], F_SETFL, fcntl(sv[1], F_GETFL) | O_NONBLOCK);
        return true;
    }

    bool open() {
        if (!open_pair(tun) || !open_pair(tap)) return false;
        tun_fd = tun[0];
        tap_fd = tap[0];
        AIO_MODE = 0;  // blocking writes: what was written is readable at once
        return true;
    }

    // Every packet queued on one side, in the order written.
    static std::vector<std::vector<uint8_t>> take_from(int fd) {
        std::vector<std::vector<uint8_t>> out;
        uint8_t buf[65536];
        for (int i = 0; i < 1000000; i++) {
            ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
            if (n < 0) break;
            out.emplace_back(buf, buf + n);
        }
        return out;
    }
    std::vector<std::vector<uint8_t>> take_tun() { return take_from(tun[1]); }
    std::vector<std::vector<uint8_t>> take_tap() { return take_from(tap[1]); }

    ~LocalCapture() {
        for (int fd : {tun[0], tun[1], tap[0], tap[1]})
            if (fd >= 0) close(fd);
        tun_fd = tap_fd = -1;
    }
};
