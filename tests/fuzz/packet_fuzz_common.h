// Shared pieces of the packet-layer fuzz targets: an abort-on-failure check
// and a plain reference checksum independent of the code under test.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#define CHECK(c)           \
    do {                   \
        if (!(c)) abort(); \
    } while (0)

static inline uint32_t fz_sum(const uint8_t *p, size_t n, uint32_t s = 0) {
    uint64_t sum = s;
    for (size_t i = 0; i + 1 < n; i += 2) sum += (uint32_t)(p[i] << 8 | p[i + 1]);
    if (n & 1) sum += (uint32_t)p[n - 1] << 8;
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return (uint32_t)sum;
}

// IPv4 header at ip (IHL*4 bytes) sums to 0xffff.
static inline bool fz_ip_ok(const uint8_t *ip) { return fz_sum(ip, (size_t)(ip[0] & 15) * 4) == 0xffff; }

// TCP segment behind the IPv4 header at ip, total length from the header.
static inline bool fz_tcp_ok(const uint8_t *ip) {
    size_t h = (size_t)(ip[0] & 15) * 4, t = (size_t)(ip[2] << 8 | ip[3]) - h;
    uint8_t ph[12] = {ip[12],    ip[13], ip[14], ip[15], ip[16], ip[17], ip[18], ip[19], 0, 6, (uint8_t)(t >> 8),
                      (uint8_t)t};
    return fz_sum(ip + h, t, fz_sum(ph, 12)) == 0xffff;
}
