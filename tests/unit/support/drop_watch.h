// Watches the drop counters across one step of a test: which reasons moved.
#pragma once

#include <stdint.h>

#include <string>

#include "runtime/drops.h"

struct DropWatch {
    uint64_t before[DROP_REASON_COUNT];
    DropWatch() { reset(); }
    void reset() {
        for (int i = 0; i < DROP_REASON_COUNT; i++) before[i] = drop_count((DROP_REASON)i);
    }
    // The reasons counted since the last reset, as "name+n name+n"; "" for none.
    // Resets.
    std::string take() {
        std::string s;
        for (int i = 0; i < DROP_REASON_COUNT; i++) {
            uint64_t d = drop_count((DROP_REASON)i) - before[i];
            if (d == 0) continue;
            if (!s.empty()) s += ' ';
            s += drop_name((DROP_REASON)i);
            s += '+';
            s += std::to_string(d);
        }
        reset();
        return s;
    }
};
