// process_ip_pkt on arbitrary bytes.  The packet lives in a heap block of
// exactly its length, so any read or write beyond it is caught by the
// sanitizer.  Invariants: the result is one of the defined values; a
// dissected packet's payload lies inside it; the buffer changes only by an
// MSS rewrite of a TCP segment, after which both checksums verify.
#include <string.h>

#include "packet/ip_processing.h"
#include "packet_fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    // The first two bytes pick the MSS bound (negative values included).
    int16_t mss_raw;
    memcpy(&mss_raw, data, 2);
    int mss = mss_raw;
    data += 2;
    size -= 2;
    uint8_t *buf = (uint8_t *)malloc(size ? size : 1);
    memcpy(buf, data, size);
    IP_ETH_INFO pi;
    int r = process_ip_pkt(buf, (int)size, &pi, mss);
    CHECK(r == 0 || r == 1 || r == 6 || r == 17 || r == 256);
    CHECK(pi.eth_offset == 0 && pi.eth_proto == 0);
    if (r == 1 || r == 6 || r == 17) {
        CHECK(pi.offset >= 20 && pi.len >= 0 && pi.offset + pi.len <= (int)size);
        CHECK(pi.fragm == 0);
    }
    if (r == 256 && pi.fragm) CHECK(pi.fragm_offset % 8 == 0 && pi.fragm_offset <= 65528);
    bool changed = size && memcmp(buf, data, size) != 0;
    if (changed) {
        CHECK(r == 6 && mss > 0);
        CHECK(fz_ip_ok(buf) && fz_tcp_ok(buf));
        CHECK(pi.max_segm_len > (mss & 0xfff8));
        IP_ETH_INFO again;
        CHECK(process_ip_pkt(buf, (int)size, &again, 0) == 6);
        CHECK(again.max_segm_len >= 0 && again.max_segm_len <= (mss & 0xfff8));
    }
    free(buf);
    return 0;
}
