// CreateAndBind: bound IPv4 sockets of both types, and the failure contract
// (closed socket, errno of the bind preserved).
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "devices/create_and_bind.h"

namespace {

// Network byte order, the same form inet_addr gives in the last test.
uint32_t loopback() { return htonl(INADDR_LOOPBACK); }

// Asks the kernel for the port, since a bind to port 0 leaves the choice to it; -1 on failure
// fails the callers' checks.
int bound_port(int fd) {
    sockaddr_in sa{};
    socklen_t len = sizeof(sa);
    if (getsockname(fd, (sockaddr *)&sa, &len) != 0) return -1;
    return ntohs(sa.sin_port);
}

int sock_type(int fd) {
    int t = 0;
    socklen_t len = sizeof(t);
    getsockopt(fd, SOL_SOCKET, SO_TYPE, &t, &len);
    return t;
}

int reuse_flag(int fd) {
    // Starts at -1 so that a failed query does not pass for a cleared flag.
    int on = -1;
    socklen_t len = sizeof(on);
    getsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, &len);
    return on;
}

}  // namespace

TEST(CreateAndBind, BindsBothTypesAndSetsReuseOnlyForAFixedPort) {
    struct Row {
        int mode;
    } rows[] = {{SOCK_STREAM}, {SOCK_DGRAM}};
    for (const Row &r : rows) {
        int s0 = -1;
        ASSERT_EQ(CreateAndBind(loopback(), 0, &s0, r.mode), 0);
        EXPECT_EQ(sock_type(s0), r.mode);
        int port = bound_port(s0);
        EXPECT_GT(port, 0);
        EXPECT_EQ(reuse_flag(s0), 0) << "port 0 must not set address reuse";
        // Must close before the second bind: s0 holds the port without address reuse, so binding
        // it again would fail with EADDRINUSE.
        close(s0);

        int s1 = -1;
        ASSERT_EQ(CreateAndBind(loopback(), port, &s1, r.mode), 0) << "mode " << r.mode;
        EXPECT_EQ(bound_port(s1), port);
        EXPECT_NE(reuse_flag(s1), 0);
        close(s1);
    }
}

TEST(CreateAndBind, BusyPortFailsClosesTheSocketAndKeepsErrno) {
    int listener = -1;
    ASSERT_EQ(CreateAndBind(loopback(), 0, &listener, SOCK_STREAM), 0);
    // A listening socket keeps its port even from a bind that sets SO_REUSEADDR.
    ASSERT_EQ(listen(listener, 4), 0);
    int port = bound_port(listener);

    int s = -1;
    errno = 0;
    EXPECT_EQ(CreateAndBind(loopback(), port, &s, SOCK_STREAM), -1);
    EXPECT_EQ(errno, EADDRINUSE);
    // The descriptor number must survive the failure: with -1 the fcntl below would fail too and
    // prove nothing about closing.
    ASSERT_GE(s, 0);
    EXPECT_EQ(fcntl(s, F_GETFD), -1) << "the failed socket must be closed";
    close(listener);
}

TEST(CreateAndBind, AddressThatIsNotLocalFails) {
    int s = -1;
    // Cleared so that a stale value cannot satisfy the errno check.
    errno = 0;
    // 192.0.2.1 (documentation range) is on no interface of the test namespace;
    // nothing is sent, bind only checks the address.
    EXPECT_EQ(CreateAndBind(inet_addr("192.0.2.1"), 8080, &s, SOCK_STREAM), -1);
    EXPECT_EQ(errno, EADDRNOTAVAIL);
}
