// Writes to the local TUN device when it carries a virtio-net header.
#include "devices/tun_vnet.h"

#include <errno.h>
#include <sys/uio.h>

#include "devices/tun_queues.h"
#include "devices/write_batch.h"
#include "packet/gso.h"

// Writes packets to TUN devices behind a virtio-net header. Vnet_Use_Device installs the burst
// writer on each queue of the local device; a burst then goes through Gro_Burst, which calls emit
// for the writes it forms. Vnet_Write_One sends a lone packet, and both paths end in writev_all.
int tun_vnet_len = 0;
unsigned tun_offloads = 0;
VNET_STATS vnet_stats;
VNET_STATS vnet_link_stats;

static inline void count(uint64_t *c, uint64_t v) { __atomic_add_fetch(c, v, __ATOMIC_RELAXED); }

void Vnet_Use_Device(int fd, int vnet_len, unsigned offloads) {
    tun_vnet_len = vnet_len;
    tun_offloads = vnet_len ? offloads : 0;
    // An unregistered fd counts as one queue, so a plain device gets its writer reset too.
    for (int q = 0; q < Tun_Queues_Count(fd); q++)  // every queue of the device
        Write_Queue_Set_Writer(Tun_Queue_Fd(fd, q), vnet_len ? Vnet_Write_Burst : nullptr);
}

static ssize_t writev_all(int fd, const struct iovec *iov, int n) {
    ssize_t w;
    do w = writev(fd, iov, n);
    while (w < 0 && errno == EINTR);
    return w;
}

int Vnet_Write_One(int fd, const uint8_t *buf, int len) {
    static const uint8_t zero[VNET_HDR_LEN] = {0};
    struct iovec iov[2] = {{(void *)zero, VNET_HDR_LEN}, {(void *)buf, (size_t)len}};
    count(&vnet_stats.writes, 1);
    ssize_t w = writev_all(fd, iov, 2);
    // Callers see packet bytes only: a 1400-byte packet writes 1410 and returns 1400, while -1
    // passes through unchanged.
    return w < VNET_HDR_LEN ? (int)w : (int)w - VNET_HDR_LEN;
}

struct EMIT_TO {
    int fd;
    VNET_STATS *stats;
};

static void emit(void *ctx, const struct iovec *iov, int iovcnt, int packets) {
    const EMIT_TO *to = (const EMIT_TO *)ctx;
    count(&to->stats->writes, 1);
    if (packets > 1) {
        count(&to->stats->merged_writes, 1);
        count(&to->stats->merged_packets, (uint64_t)packets);
    }
    writev_all(to->fd, iov, iovcnt);  // a failed write loses its packets, as a plain write would
}

void Vnet_Write_Burst(int fd, uint8_t *const *pkt, const int *len, int n) {
    EMIT_TO to = {fd, &vnet_stats};
    Gro_Burst(pkt, len, n, emit, &to);
}

void Vnet_Link_Write_Burst(int fd, uint8_t *const *pkt, const int *len, int n) {
    // Lives on this stack frame, so emit may use it only until Gro_Burst returns.
    EMIT_TO to = {fd, &vnet_link_stats};
    Gro_Burst(pkt, len, n, emit, &to);
}
