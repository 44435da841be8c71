// Deferred device writes of one thread, made in bursts outside the caller's locks.
#include "devices/write_batch.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

static thread_local WRITE_BATCH *current_batch = nullptr;

void Write_Batch_Open(WRITE_BATCH *b) {
    if (current_batch && current_batch != b) Write_Batch_Flush();
    current_batch = b;
    if (b) b->n = 0;
}

WRITE_BATCH *Write_Batch_Current() { return current_batch; }

int Write_Batch_Add(int fd, const uint8_t *buf, int len, uint64_t *pkts, uint64_t *bytes) {
    WRITE_BATCH *b = current_batch;
    if (!b || fd < 0 || len <= 0 || len > WRITE_BATCH_SLOT_LEN) return 0;
    if (b->n == WRITE_BATCH_SLOTS) Write_Batch_Flush();
    const int i = b->n++;
    b->fd[i] = fd;
    b->len[i] = len;
    b->pkts[i] = pkts;
    b->bytes[i] = bytes;
    memcpy(b->slot[i], buf, (size_t)len);
    return 1;
}

int Write_Batch_Flush() {
    WRITE_BATCH *b = current_batch;
    if (!b || b->n == 0) return 0;
    const int n = b->n;
    for (int i = 0; i < n; i++) {
        ssize_t w;
        do w = ::write(b->fd[i], b->slot[i], (size_t)b->len[i]);
        while (w < 0 && errno == EINTR);
        if (w != b->len[i]) continue;
        if (b->pkts[i]) __atomic_add_fetch(b->pkts[i], 1, __ATOMIC_RELAXED);
        if (b->bytes[i]) __atomic_add_fetch(b->bytes[i], (uint64_t)w, __ATOMIC_RELAXED);
    }
    b->n = 0;
    b->flushes++;
    b->written += (uint64_t)n;
    return n;
}
