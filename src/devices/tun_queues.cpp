// Queue descriptors of multi-queue TUN devices and the choice of a queue per flow.
#include "devices/tun_queues.h"

#include <sched.h>
#include <string.h>

#include "config/settings.h"
#include "devices/tun_open.h"

namespace {

struct QUEUE_SET {
    int n;
    int fd[MAX_TUN_QUEUES];
};

QUEUE_SET *sets[TUN_QUEUE_MAX_FD];    // by first descriptor; set at start-up only
int primary_plus1[TUN_QUEUE_MAX_FD];  // first descriptor + 1 of a registered queue, 0 for none

bool in_table(int fd) { return fd >= 0 && fd < TUN_QUEUE_MAX_FD; }

// A 32-bit mix whose every output bit depends on every input bit, so that
// neighbouring addresses spread over the queues.
uint32_t mix32(uint32_t x) {
    x ^= x >> 16;
    x *= 0x7feb352dU;
    x ^= x >> 15;
    x *= 0x846ca68bU;
    x ^= x >> 16;
    return x;
}

}  // namespace

void Tun_Queues_Set(const int *fds, int n) {
    if (n < 1 || !in_table(fds[0])) return;
    if (n > MAX_TUN_QUEUES) n = MAX_TUN_QUEUES;
    QUEUE_SET *s = sets[fds[0]];
    if (!s) s = sets[fds[0]] = new QUEUE_SET();                  // once per device, for the life of the process
    for (int q = 0; q < s->n; q++) primary_plus1[s->fd[q]] = 0;  // queues closed since
    s->n = 0;
    for (int q = 0; q < n; q++) {
        if (!in_table(fds[q])) break;
        s->fd[s->n++] = fds[q];
        primary_plus1[fds[q]] = fds[0] + 1;
    }
}

int Tun_Queues_Count(int fd0) { return in_table(fd0) && sets[fd0] ? sets[fd0]->n : 1; }

int Tun_Queue_Fd(int fd0, int q) {
    if (!in_table(fd0) || !sets[fd0] || q < 0 || q >= sets[fd0]->n) return fd0;
    return sets[fd0]->fd[q];
}

int Tun_Queue_Primary(int fd) { return in_table(fd) && primary_plus1[fd] ? primary_plus1[fd] - 1 : fd; }

int Tun_Queue_For_Packet(int fd0, const uint8_t *ip, int len, bool with_ports) {
    const QUEUE_SET *s = in_table(fd0) ? sets[fd0] : nullptr;
    if (!s || s->n < 2 || len < 20 || (ip[0] >> 4) != 4) return fd0;
    uint32_t src, dst;
    memcpy(&src, ip + 12, 4);
    memcpy(&dst, ip + 16, 4);
    uint32_t x = src ^ mix32(dst) ^ ((uint32_t)ip[9] << 24);
    const int ihl = (ip[0] & 15) * 4;
    const bool fragment = ((ip[6] & 0x3F) | ip[7]) != 0;  // more-fragments flag or an offset
    if (with_ports && !fragment && (ip[9] == 6 || ip[9] == 17) && len >= ihl + 4) {
        uint32_t ports;
        memcpy(&ports, ip + ihl, 4);
        x ^= mix32(ports);
    }
    return s->fd[mix32(x) % (uint32_t)s->n];
}

int Tun_Queues_Wanted() {
    int n = TUN_QUEUES;
    if (n <= 0) {
        cpu_set_t set;
        const int cpus = sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : 1;
        n = cpus < 1 ? 1 : cpus > TUN_QUEUES_AUTO_MAX ? TUN_QUEUES_AUTO_MAX : cpus;
    }
    return n > MAX_TUN_QUEUES ? MAX_TUN_QUEUES : n;
}

void Tun_Queues_Reset_For_Test() {
    for (int fd = 0; fd < TUN_QUEUE_MAX_FD; fd++) {
        delete sets[fd];
        sets[fd] = nullptr;
        primary_plus1[fd] = 0;
    }
}

int Open_TUN_With_Queues(const char *name) {
    int fds[MAX_TUN_QUEUES];
    const int n = OpenTUN_Queues(name, Tun_Queues_Wanted(), fds);
    if (n < 1) return -1;
    Tun_Queues_Set(fds, n);
    return fds[0];
}
