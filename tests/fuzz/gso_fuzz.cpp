// The split of a large segment behind a virtio-net header, on arbitrary
// bytes: the first VNET_HDR_LEN bytes are the header, the rest the packet, in
// a heap block of exactly its length so the sanitizer catches any read past
// it.  Invariants: a planned split stays inside the packet; every segment has
// right checksums and at most gso_size payload, and their payloads add up to
// the packet's; merging the segments again and splitting the merged writes
// gives the same segments back.  A header with no segmentation only has its
// checksum completed, within the packet.
#include <string.h>

#include <vector>

#include "packet/gso.h"
#include "packet_fuzz_common.h"

struct Written {
    std::vector<std::vector<uint8_t>> pkts;
};

static void collect(void *ctx, const struct iovec *iov, int iovcnt, int packets) {
    Written *w = (Written *)ctx;
    std::vector<uint8_t> b;
    for (int i = 1; i < iovcnt; i++)
        b.insert(b.end(), (const uint8_t *)iov[i].iov_base, (const uint8_t *)iov[i].iov_base + iov[i].iov_len);
    VNET_HDR h;
    Vnet_Read((const uint8_t *)iov[0].iov_base, &h);
    if (h.gso_type == VNET_GSO_NONE) {
        CHECK(packets == 1);
        w->pkts.push_back(b);
        return;
    }
    GSO_PLAN plan;
    CHECK(Gso_Plan(h, b.data(), (int)b.size(), &plan) == GSO_OK);
    CHECK(plan.count == packets);
    for (int k = 0; k < plan.count; k++) {
        std::vector<uint8_t> s((size_t)(plan.hdr + plan.seg));
        s.resize((size_t)Gso_Segment(b.data(), plan, k, s.data()));
        w->pkts.push_back(s);
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < VNET_HDR_LEN) return 0;
    VNET_HDR h;
    Vnet_Read(data, &h);
    const int len = (int)(size - VNET_HDR_LEN);
    uint8_t *pkt = (uint8_t *)malloc(len ? (size_t)len : 1);
    memcpy(pkt, data + VNET_HDR_LEN, (size_t)len);
    if (h.gso_type == VNET_GSO_NONE) {
        if (Vnet_Complete_Csum(h, pkt, len) != GSO_OK) CHECK(memcmp(pkt, data + VNET_HDR_LEN, (size_t)len) == 0);
        free(pkt);
        return 0;
    }
    GSO_PLAN plan;
    if (Gso_Plan(h, pkt, len, &plan) == GSO_OK) {
        CHECK(plan.hdr <= len && plan.hdr + plan.payload <= len && plan.seg >= 1 && plan.seg <= h.gso_size);
        CHECK(plan.count >= 1 && (plan.count - 1) * plan.seg < plan.payload && plan.count * plan.seg >= plan.payload);
        std::vector<std::vector<uint8_t>> segs;
        int total = 0;
        for (int k = 0; k < plan.count && k < 4096; k++) {
            std::vector<uint8_t> s((size_t)(plan.hdr + plan.seg));
            int n = Gso_Segment(pkt, plan, k, s.data());
            CHECK(n > plan.hdr && n <= plan.hdr + plan.seg);
            s.resize((size_t)n);
            CHECK(Packet_Checksums_Ok(s.data(), n));
            total += n - plan.hdr;
            segs.push_back(s);
        }
        if (plan.count <= 4096) CHECK(total == plan.payload);
        std::vector<uint8_t *> p;
        std::vector<int> l;
        std::vector<std::vector<uint8_t>> copy = segs;
        for (auto &s : copy) {
            p.push_back(s.data());
            l.push_back((int)s.size());
        }
        Written w;
        Gro_Burst(p.data(), l.data(), (int)p.size(), collect, &w);
        CHECK(w.pkts == segs);
    }
    free(pkt);
    return 0;
}
