// The TCP option walker on arbitrary option lists of exactly their length.
// Invariants: upd_tcp_option changes nothing when it returns -1; otherwise it
// returned the value get_tcp_option saw, changed only that option's data
// bytes, and the option now holds a value inside [min, max].
#include <string.h>

#include "packet/ip_processing.h"
#include "packet_fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 9) return 0;
    int kind = data[0];
    uint32_t max_data, min_data;
    memcpy(&max_data, data + 1, 4);
    memcpy(&min_data, data + 5, 4);
    if (data[1] & 1) max_data &= 0xffff;  // mostly plausible bounds as well
    if (data[5] & 1) min_data &= 0x3ff;
    data += 9;
    size -= 9;
    uint8_t *opts = (uint8_t *)malloc(size ? size : 1);
    memcpy(opts, data, size);
    int32_t before = get_tcp_option(opts, (int)size, kind);
    int32_t r = upd_tcp_option(opts, (int)size, kind, max_data, min_data);
    if (r < 0) {
        CHECK(size == 0 || memcmp(opts, data, size) == 0);
    } else {
        CHECK(before != -1 || r == 0x7fffffff);
        CHECK(r == (int32_t)((uint32_t)before & 0x7fffffff));
        int32_t after = get_tcp_option(opts, (int)size, kind);
        uint32_t v = (uint32_t)after;
        CHECK(v <= max_data || v == min_data);
        CHECK(v >= min_data);
        // Only one option's data changed: the bytes differ in one run.
        size_t first = 0, last = 0;
        bool any = false;
        for (size_t i = 0; i < size; i++)
            if (opts[i] != data[i]) {
                if (!any) first = i;
                last = i;
                any = true;
            }
        if (any) CHECK(last - first < 255);
    }
    free(opts);
    return 0;
}
