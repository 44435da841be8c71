// Per-packet cost of the dissectors on the two shapes of the data path: a
// full-size UDP tunnel datagram, and a TCP SYN whose MSS option is clamped
// (the option rewrite plus both checksums).  The SYN is restored from a copy
// before each iteration (memcpy of 60-80 bytes), so every iteration clamps.
// Then the two checksums that every downstream packet over an emulated TCP
// connection takes, on a segment of the tunnel's full size.
#include <benchmark/benchmark.h>
#include <string.h>

#include <vector>

#include "packet/ip_processing.h"

namespace {

typedef std::vector<uint8_t> Bytes;

void put16(uint8_t *p, unsigned v) {
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
}

// IPv4 header for total bytes of protocol proto; checksum filled.
void ipv4(uint8_t *ip, int total, uint8_t proto) {
    memset(ip, 0, 20);
    ip[0] = 0x45;
    put16(ip + 2, (unsigned)total);
    put16(ip + 4, 0x4321);
    ip[8] = 64;
    ip[9] = proto;
    ip[12] = 10, ip[13] = 0, ip[14] = 0, ip[15] = 1;
    ip[16] = 10, ip[17] = 0, ip[18] = 0, ip[19] = 2;
    uint16_t c = calc_ip_crc(ip);
    memcpy(ip + 10, &c, 2);
}

Bytes udp_1400(int eth) {
    Bytes b((size_t)(eth + 1400));
    uint8_t *ip = b.data() + eth;
    if (eth) put16(b.data() + 12, 0x0800);
    ipv4(ip, 1400, 17);
    put16(ip + 20, 5000);
    put16(ip + 22, 6000);
    put16(ip + 24, 1380);
    for (int i = 28; i < 1400; i++) ip[i] = (uint8_t)i;
    return b;
}

Bytes tcp_syn(int eth) {
    // 20 bytes of options: MSS 1460, SACK permitted, timestamps, NOP, window scale.
    static const uint8_t opts[20] = {2, 4, 0x05, 0xb4, 4, 2, 8, 10, 0, 0, 1, 0, 0, 0, 0, 0, 1, 3, 3, 7};
    Bytes b((size_t)(eth + 60));
    uint8_t *ip = b.data() + eth;
    if (eth) put16(b.data() + 12, 0x0800);
    ipv4(ip, 60, 6);
    uint8_t *t = ip + 20;
    put16(t, 40000);
    put16(t + 2, 443);
    t[7] = 1;
    t[12] = 0xa0;
    t[13] = 0x02;
    put16(t + 14, 29200);
    memcpy(t + 20, opts, 20);
    uint16_t c = calc_tcp_crc(ip, 0);
    memcpy(t + 16, &c, 2);
    return b;
}

void BM_process_ip_pkt_udp1400(benchmark::State &st) {
    Bytes p = udp_1400(0);
    IP_ETH_INFO pi;
    for (auto _ : st) {
        benchmark::DoNotOptimize(process_ip_pkt(p.data(), (int)p.size(), &pi, 0));
        benchmark::DoNotOptimize(pi);
    }
}
BENCHMARK(BM_process_ip_pkt_udp1400);

void BM_process_eth_pkt_ext_udp1400(benchmark::State &st) {
    Bytes p = udp_1400(14);
    IP_ETH_INFO pi;
    for (auto _ : st) {
        benchmark::DoNotOptimize(process_eth_pkt_ext(p.data(), (int)p.size(), &pi, 0));
        benchmark::DoNotOptimize(pi);
    }
}
BENCHMARK(BM_process_eth_pkt_ext_udp1400);

void BM_process_ip_pkt_syn_clamp(benchmark::State &st) {
    const Bytes orig = tcp_syn(0);
    Bytes p = orig;
    IP_ETH_INFO pi;
    for (auto _ : st) {
        memcpy(p.data(), orig.data(), orig.size());
        benchmark::DoNotOptimize(process_ip_pkt(p.data(), (int)p.size(), &pi, 1400));
        benchmark::DoNotOptimize(pi);
    }
    if (pi.max_segm_len != 1460) st.SkipWithError("the MSS was not clamped");
}
BENCHMARK(BM_process_ip_pkt_syn_clamp);

void BM_process_eth_pkt_ext_syn_clamp(benchmark::State &st) {
    const Bytes orig = tcp_syn(14);
    Bytes p = orig;
    IP_ETH_INFO pi;
    for (auto _ : st) {
        memcpy(p.data(), orig.data(), orig.size());
        benchmark::DoNotOptimize(process_eth_pkt_ext(p.data(), (int)p.size(), &pi, 1400));
        benchmark::DoNotOptimize(pi);
    }
    if (pi.max_segm_len != 1460) st.SkipWithError("the MSS was not clamped");
}
BENCHMARK(BM_process_eth_pkt_ext_syn_clamp);

// The same SYN with clamping off: what the rewrite and the checksums cost.
void BM_process_ip_pkt_syn_dissect_only(benchmark::State &st) {
    const Bytes orig = tcp_syn(0);
    Bytes p = orig;
    IP_ETH_INFO pi;
    for (auto _ : st) {
        memcpy(p.data(), orig.data(), orig.size());
        benchmark::DoNotOptimize(process_ip_pkt(p.data(), (int)p.size(), &pi, 0));
        benchmark::DoNotOptimize(pi);
    }
}
BENCHMARK(BM_process_ip_pkt_syn_dissect_only);

// The emulated TCP segment that carries a 1400-byte packet (IP and TCP
// headers, the tunnel header and the packet: 1451 bytes), behind the frame's
// 14-byte link header as the send path builds it.
void BM_calc_tcp_crc_tunnel1400(benchmark::State &st) {
    const int total = 1451;
    Bytes b((size_t)(14 + total));
    uint8_t *ip = b.data() + 14;
    ipv4(ip, total, 6);
    for (int i = 20; i < total; i++) ip[i] = (uint8_t)(i * 7);
    for (auto _ : st) {
        benchmark::DoNotOptimize(calc_tcp_crc(ip, total));
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed((int64_t)st.iterations() * total);
}
BENCHMARK(BM_calc_tcp_crc_tunnel1400);

void BM_calc_ip_crc(benchmark::State &st) {
    Bytes b = udp_1400(0);
    for (auto _ : st) {
        benchmark::DoNotOptimize(calc_ip_crc(b.data()));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_calc_ip_crc);

}  // namespace
