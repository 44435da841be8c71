// Helpers shared by the device tests: every test moves its process into a
// network namespace of its own before it creates a device, so TUN/TAP/veth
// interfaces and packet sockets never reach the host's network.
#pragma once

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <linux/if_packet.h>
#include <linux/if_tun.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <string>
#include <vector>

// Enters a fresh network namespace (the test runs in its own process) and
// brings its loopback up.  Returns false when that is not possible.
inline bool enter_private_netns() {
    if (unshare(CLONE_NEWNET) != 0) return false;
    return system("ip link set lo up") == 0;
}

#define REQUIRE_PRIVATE_NETNS() ASSERT_TRUE(enter_private_netns()) << "unshare(CLONE_NEWNET): " << strerror(errno)

inline int sh(const std::string &cmd) { return system((cmd + " >/dev/null 2>&1").c_str()); }

inline std::string sh_out(const std::string &cmd) {
    std::string out;
    FILE *f = popen(cmd.c_str(), "r");
    if (!f) return out;
    char b[4096];
    size_t n;
    while ((n = fread(b, 1, sizeof(b), f)) > 0) out.append(b, n);
    pclose(f);
    return out;
}

// Opens /dev/net/tun attached to `name` (TUN or TAP, no packet information).
inline int test_open_tuntap(const char *name, bool tap) {
    int fd = open("/dev/net/tun", O_RDWR);
    if (fd < 0) return -1;
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    ifr.ifr_flags = (tap ? IFF_TAP : IFF_TUN) | IFF_NO_PI;
    strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
    if (ioctl(fd, TUNSETIFF, &ifr) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Waits at most timeout_ms for fd to become readable, then reads one packet.
// -1 on time-out or error.
inline int read_within(int fd, void *buf, int len, int timeout_ms = 2000) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return -1;
    return (int)read(fd, buf, len);
}

// Packet socket receiving every frame that arrives on interface `ifname`
// (incoming only are kept by capture_frame).
inline int open_capture(const char *ifname) {
    int s = socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL));
    if (s < 0) return -1;
    struct sockaddr_ll a;
    memset(&a, 0, sizeof(a));
    a.sll_family = AF_PACKET;
    a.sll_protocol = htons(ETH_P_ALL);
    a.sll_ifindex = (int)if_nametoindex(ifname);
    if (bind(s, (struct sockaddr *)&a, sizeof(a)) < 0) {
        close(s);
        return -1;
    }
    return s;
}

// Next frame on a capture socket that the interface received (not one it
// sent), waiting at most timeout_ms in total; its length or -1.
inline int capture_frame(int s, uint8_t *buf, int len, int timeout_ms = 2000) {
    for (int waited = 0; waited < timeout_ms; waited += 50) {
        struct pollfd p = {s, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        struct sockaddr_ll from;
        socklen_t fl = sizeof(from);
        int n = (int)recvfrom(s, buf, len, 0, (struct sockaddr *)&from, &fl);
        if (n < 0) return -1;
        if (from.sll_pkttype == PACKET_OUTGOING) continue;
        return n;
    }
    return -1;
}

// A veth pair a <-> b, both up, no IPv6 chatter.
inline bool make_veth(const char *a, const char *b) {
    std::string c = std::string("ip link add ") + a + " type veth peer name " + b;
    if (sh(c) != 0) return false;
    sh(std::string("sysctl -w net.ipv6.conf.") + a + ".disable_ipv6=1");
    sh(std::string("sysctl -w net.ipv6.conf.") + b + ".disable_ipv6=1");
    return sh(std::string("ip link set ") + a + " up") == 0 && sh(std::string("ip link set ") + b + " up") == 0;
}

// Hardware address of an interface as MAC bytes (zeros when unreadable).
inline std::array<uint8_t, 6> if_mac(const char *name) {
    std::array<uint8_t, 6> m{};
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
    if (ioctl(s, SIOCGIFHWADDR, &ifr) == 0) memcpy(m.data(), ifr.ifr_hwaddr.sa_data, 6);
    close(s);
    return m;
}

// Sends one whole frame out of interface ifname through packet socket s.
inline bool send_frame(int s, const char *ifname, const std::vector<uint8_t> &f) {
    struct sockaddr_ll a;
    memset(&a, 0, sizeof(a));
    a.sll_family = AF_PACKET;
    a.sll_ifindex = (int)if_nametoindex(ifname);
    a.sll_halen = 6;
    memcpy(a.sll_addr, f.data(), 6);
    return sendto(s, f.data(), f.size(), 0, (struct sockaddr *)&a, sizeof(a)) == (ssize_t)f.size();
}

// Waits (bounded) until pred holds; returns whether it did.
template <class F>
bool eventually(F pred, int timeout_ms = 3000) {
    for (int t = 0; t < timeout_ms; t += 5) {
        if (pred()) return true;
        usleep(5000);
    }
    return pred();
}

// ---------------------------------------------------------------------------
// A raw uplink on one end of a veth pair, with its receive thread running,
// and a packet socket on the other end to inject frames and capture answers.
#include <pthread.h>

#include <mutex>

#include "devices/qln_link.h"
#include "devices/qln_tun.h"
#include "devices/uplinks.h"

// What the receive loop handed to the tunnel layer.
struct HANDED_ON {
    int link, len, total_len;
    std::vector<uint8_t> payload;
};
inline std::mutex handed_mutex;
inline std::vector<HANDED_ON> handed;
inline void record_incoming(int link, IP_ETH_INFO *, uint8_t *buf, int len, int total_len) {
    std::lock_guard<std::mutex> g(handed_mutex);
    handed.push_back({link, len, total_len, std::vector<uint8_t>(buf, buf + len)});
}
inline size_t handed_count() {
    std::lock_guard<std::mutex> g(handed_mutex);
    return handed.size();
}
inline HANDED_ON handed_at(size_t i) {
    std::lock_guard<std::mutex> g(handed_mutex);
    return handed.at(i);
}

inline void start_receive_thread(int index) {
    pthread_t th;
    pthread_create(&th, nullptr, Thread_TUN_Recv, (void *)(long)index);
    pthread_detach(th);
}

struct RawRig {
    const char *dev_name, *peer_name;
    int index = -1;  // tun_pool entry of the raw uplink
    int peer = -1;   // packet socket on the peer end
    std::array<uint8_t, 6> dev_mac{}, peer_mac{};

    RawRig(const char *d, const char *p) : dev_name(d), peer_name(p) {}
    // Creates the pair and registers the raw uplink (no thread yet).
    bool setup() {
        if (!make_veth(dev_name, peer_name)) return false;
        index = Set_RAW(dev_name);
        if (index < 0 || tun_pool[index].fd < 0) return false;
        return reopen_peer();
    }
    bool reopen_peer() {
        if (peer >= 0) close(peer);
        peer = open_capture(peer_name);
        dev_mac = if_mac(dev_name);
        peer_mac = if_mac(peer_name);
        return peer >= 0;
    }
    void start() {
        uplink_calls.incoming_data = record_incoming;
        start_receive_thread(index);
    }
    bool inject(const std::vector<uint8_t> &f) { return send_frame(peer, peer_name, f); }
    // Next frame the peer received from the uplink, or empty.
    std::vector<uint8_t> capture(int timeout_ms = 2000) {
        uint8_t b[4096];
        int n = capture_frame(peer, b, sizeof(b), timeout_ms);
        return n < 0 ? std::vector<uint8_t>() : std::vector<uint8_t>(b, b + n);
    }
};
