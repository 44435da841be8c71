// Drop counters and their names.
#include "runtime/drops.h"

// Keeps one atomic counter per drop reason, with a name table expanded from the same DROP_REASONS
// list so that both follow the enum's order.
std::atomic<uint64_t> drop_counters[DROP_REASON_COUNT];

static const char *const DROP_NAMES[DROP_REASON_COUNT] = {
#define DROP_NAME_ENTRY(id, name) name,
    DROP_REASONS(DROP_NAME_ENTRY)
#undef DROP_NAME_ENTRY
};

uint64_t drop_count(DROP_REASON r) {
    // DROP_REASON_COUNT is refused too, as it would index one past the end.
    if (r < 0 || r >= DROP_REASON_COUNT) return 0;
    return drop_counters[r].load(std::memory_order_relaxed);
}

const char *drop_name(DROP_REASON r) {
    if (r < 0 || r >= DROP_REASON_COUNT) return "unknown";
    return DROP_NAMES[r];
}

void drops_reset_for_test() {
    for (auto &c : drop_counters) c.store(0, std::memory_order_relaxed);
}
