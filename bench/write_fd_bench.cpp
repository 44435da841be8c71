// Uplink device writes: QLN_TUN::write_fd through the asynchronous ring
// against a plain blocking write, packets per second, on a TUN device that
// the benchmark creates in a network namespace of its own.
#include <benchmark/benchmark.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "config/settings.h"
#include "devices/qln_tun.h"

namespace {

// 10.201.0.3 -> 10.201.0.2 UDP, 100 bytes in all: the kernel takes it in on
// the device and drops it (not for this host, no forwarding).
void build_packet(uint8_t *p, int len) {
    memset(p, 0, len);
    p[0] = 0x45;
    p[2] = (uint8_t)(len >> 8), p[3] = (uint8_t)len;
    p[8] = 64, p[9] = 17;
    const uint8_t src[4] = {10, 201, 0, 3}, dst[4] = {10, 201, 0, 2};
    memcpy(p + 12, src, 4);
    memcpy(p + 16, dst, 4);
    uint32_t sum = 0;
    for (int i = 0; i < 20; i += 2) sum += (p[i] << 8) | p[i + 1];
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    sum = ~sum & 0xffff;
    p[10] = (uint8_t)(sum >> 8), p[11] = (uint8_t)sum;
    p[20] = 0x13, p[21] = 0x88, p[22] = 0x13, p[23] = 0x89;
    p[24] = (uint8_t)((len - 20) >> 8), p[25] = (uint8_t)(len - 20);
}

// The device, opened once in a private namespace; -1 when that is not possible.
int bench_tun() {
    static int fd = [] {
        if (unshare(CLONE_NEWNET) != 0) return -1;
        int f = open("/dev/net/tun", O_RDWR);
        if (f < 0) return -1;
        struct ifreq ifr;
        memset(&ifr, 0, sizeof(ifr));
        ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
        strncpy(ifr.ifr_name, "bhbench0", IFNAMSIZ - 1);
        if (ioctl(f, TUNSETIFF, &ifr) < 0) return -1;
        if (system("ip addr add 10.201.0.1/24 dev bhbench0 && ip link set bhbench0 up") != 0) return -1;
        return f;
    }();
    return fd;
}

void BM_WriteFdRing(benchmark::State &state) {
    int fd = bench_tun();
    if (fd < 0) {
        state.SkipWithError("no TUN device in a private namespace");
        return;
    }
    AIO_MODE = 1;
    QLN_TUN &t = tun_pool[0];
    t.fd = fd;
    t.link_type = LINK_TYPE_TUN;
    uint8_t pkt[100];
    build_packet(pkt, sizeof(pkt));
    for (auto _ : state) benchmark::DoNotOptimize(t.write_fd(pkt, sizeof(pkt)));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WriteFdRing)->UseRealTime();

// What a sender pays per packet in a burst that fits the ring (256 packets),
// the ring draining between bursts outside the timing.
void BM_WriteFdRingBurst(benchmark::State &state) {
    int fd = bench_tun();
    if (fd < 0) {
        state.SkipWithError("no TUN device in a private namespace");
        return;
    }
    AIO_MODE = 1;
    QLN_TUN &t = tun_pool[0];
    t.fd = fd;
    t.link_type = LINK_TYPE_TUN;
    uint8_t pkt[100];
    build_packet(pkt, sizeof(pkt));
    const int burst = 256;
    for (auto _ : state) {
        for (int i = 0; i < burst; i++) benchmark::DoNotOptimize(t.write_fd(pkt, sizeof(pkt)));
        state.PauseTiming();
        for (int i = 0; i < TUN_AIO_QUEUE; i++) {
            const struct aiocb *l[1] = {&t.tun_aio[i]};
            while (aio_error(&t.tun_aio[i]) == EINPROGRESS) aio_suspend(l, 1, nullptr);
        }
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * burst);
}
BENCHMARK(BM_WriteFdRingBurst)->UseRealTime();

void BM_WriteBlocking(benchmark::State &state) {
    int fd = bench_tun();
    if (fd < 0) {
        state.SkipWithError("no TUN device in a private namespace");
        return;
    }
    uint8_t pkt[100];
    build_packet(pkt, sizeof(pkt));
    for (auto _ : state) benchmark::DoNotOptimize(write(fd, pkt, sizeof(pkt)));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WriteBlocking)->UseRealTime();

}  // namespace
