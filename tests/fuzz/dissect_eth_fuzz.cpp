// process_eth_pkt and process_eth_pkt_ext on arbitrary frames, each on its
// own copy in a heap block of exactly the frame's length.  Invariants: the
// results and link header lengths are the defined ones; payloads lie inside
// the frame; whatever process_eth_pkt_ext dissects fully, process_eth_pkt
// reports with the same protocol, addresses and ports; the frame changes only
// by an MSS rewrite, after which both checksums verify.
#include <string.h>

#include <initializer_list>

#include "packet/ip_processing.h"
#include "packet_fuzz_common.h"

static void check_rewrite(const uint8_t *orig, const uint8_t *buf, size_t size, int r, int eo, int mss) {
    if (!size || memcmp(buf, orig, size) == 0) return;
    CHECK(r == 6 && mss > 0 && eo >= 14);
    CHECK(memcmp(buf, orig, (size_t)eo) == 0);  // the link header is never touched
    CHECK(fz_ip_ok(buf + eo) && fz_tcp_ok(buf + eo));
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    int16_t mss_raw;
    memcpy(&mss_raw, data, 2);
    int mss = mss_raw;
    data += 2;
    size -= 2;
    uint8_t *a = (uint8_t *)malloc(size ? size : 1), *b = (uint8_t *)malloc(size ? size : 1);
    memcpy(a, data, size);
    memcpy(b, data, size);
    IP_ETH_INFO pe, px;
    int re = process_eth_pkt(a, (int)size, &pe, mss);
    int rx = process_eth_pkt_ext(b, (int)size, &px, mss);

    CHECK(re >= 0 && re <= 256);
    CHECK(rx == 0 || rx == 1 || rx == 6 || rx == 17 || rx == 256);
    for (const IP_ETH_INFO *p : {&pe, &px}) {
        CHECK(p->eth_offset == 0 || p->eth_offset == 14 || p->eth_offset == 18 || p->eth_offset == 22);
        CHECK(p->eth_offset == 0 || p->eth_offset <= (int)size);
    }
    CHECK(pe.eth_offset == px.eth_offset && pe.eth_proto == px.eth_proto && pe.vlan_a == px.vlan_a &&
          pe.vlan_b == px.vlan_b && pe.src == px.src && pe.dst == px.dst);
    if (re == 1 || re == 6 || re == 17) CHECK(pe.offset == pe.eth_offset + 20);
    if (rx == 1 || rx == 6 || rx == 17) {
        CHECK(px.offset >= 20 && px.len >= 0 && px.offset + px.len <= (int)size - px.eth_offset);
        CHECK(re == rx);
        CHECK(pe.src_addr == px.src_addr && pe.dst_addr == px.dst_addr && pe.id == px.id);
        CHECK(pe.src_port == px.src_port && pe.dst_port == px.dst_port);
        CHECK(px.df == 0);
    }
    check_rewrite(data, a, size, re, pe.eth_offset, mss);
    check_rewrite(data, b, size, rx, px.eth_offset, mss);
    free(a);
    free(b);
    return 0;
}
