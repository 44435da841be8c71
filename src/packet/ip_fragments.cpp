// IPv4 fragment reassembly: one record per datagram in a hashed slot table,
// rebuilt in the caller's buffer once the fragments tile the whole payload.
#include "packet/ip_fragments.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include "runtime/functions.h"
#include "runtime/globals.h"

IP_FRAGMENTS_POOL ip_fragments;

IP_FRAGMENTS::IP_FRAGMENTS() {
    memset(offsets, 0, sizeof offsets);
    memset(length, 0, sizeof length);
    memset(data, 0, sizeof data);
    max_fragments = 0;
    total_len = 0;
    expiration_time = microtime() + IP_FRAGMENTS_EXPIRE;
    COUNT_IP_FRAGMENTS++;
}

IP_FRAGMENTS::~IP_FRAGMENTS() {
    for (int i = 0; i < max_fragments; i++) {
        free(data[i]);
        COUNT_IP_FRAGMENTS_DATA--;
    }
    COUNT_IP_FRAGMENTS--;
}

void IP_FRAGMENTS::Shift(int n) {
    for (int i = max_fragments; i > n; i--) {
        offsets[i] = offsets[i - 1];
        length[i] = length[i - 1];
        data[i] = data[i - 1];
    }
    offsets[n] = 0;
    length[n] = 0;
    data[n] = nullptr;
    max_fragments++;
}

int IP_FRAGMENTS::Insert(uint8_t *buf, IP_ETH_INFO &ip_info) {
    if (max_fragments >= MAX_IP_FRAGMENTS) return 0;
    int off = ip_info.fragm_offset, n = ip_info.len;
    // A total length below 20, or a fragment reaching past the largest
    // datagram we rebuild, is never stored (it could not complete, and its
    // offset would not fit the caller's buffer).
    if (n < 0 || off < 0 || off + n > IP_FRAGMENTS_MAX_PAYLOAD) return 0;
    const uint8_t *src = buf + ip_info.offset;

    int pos = max_fragments;
    for (int i = 0; i < max_fragments; i++) {
        if (offsets[i] == off) {  // a repeat replaces the stored copy
            if (length[i] != n) {
                uint8_t *p = (uint8_t *)realloc(data[i], n ? n : 1);
                if (!p) return 0;
                data[i] = p;
                length[i] = (uint16_t)n;
            }
            memcpy(data[i], src, n);
            return 0;
        }
        if (offsets[i] > off) {
            pos = i;
            break;
        }
    }
    uint8_t *p = (uint8_t *)malloc(n ? n : 1);
    if (!p) return 0;
    memcpy(p, src, n);
    Shift(pos);
    offsets[pos] = (uint16_t)off;
    length[pos] = (uint16_t)n;
    data[pos] = p;
    COUNT_IP_FRAGMENTS_DATA++;
    if (ip_info.fragm == 2) total_len = off + n;

    int sum = 0;
    for (int i = 0; i < max_fragments; i++) sum += length[i];
    return sum;
}

IP_FRAGMENTS_POOL::IP_FRAGMENTS_POOL() {
    index_clean = 0;
    pool = new (std::nothrow) IP_FRAGMENTS *[IP_FRAGMENTS_POOL_SIZE]();
    if (!pool) {
        printf("no mem");  // as printed, without a line feed
        exit(0);
    }
}

namespace {
struct main_lock_guard {
    main_lock_guard() { main_lock(); }
    ~main_lock_guard() { main_unlock(); }
};
}  // namespace

// Under the main lock like every other operation: the process-wide pool is
// destroyed at exit while the control and local threads may still be in the
// sweep or in an assembly; they find the pool gone and do nothing.
IP_FRAGMENTS_POOL::~IP_FRAGMENTS_POOL() {
    main_lock_guard lock;
    for (int i = 0; i < IP_FRAGMENTS_POOL_SIZE; i++) delete pool[i];
    delete[] pool;
    pool = nullptr;
}

namespace {

// The stored fragments cover [0, total_len) without gap or overlap.  Equal
// sums alone are not enough: overlapping pieces can add up to the total while
// leaving a hole.
bool tiles_whole_datagram(const IP_FRAGMENTS *r) {
    int end = 0;
    for (int i = 0; i < r->max_fragments; i++) {
        if (r->offsets[i] != end) return false;
        end += r->length[i];
    }
    return end == r->total_len;
}
}  // namespace

int IP_FRAGMENTS_POOL::Assembly(uint8_t *buf, IP_ETH_INFO &ip_info) {
    main_lock_guard lock;
    if (!pool || ip_info.fragm == 0) return 0;
    const int eo = ip_info.eth_offset;
    // The record must be a dissection of buf by process_ip_pkt or
    // process_eth_pkt of a fragment without IP options: its payload starts
    // right behind a 20-byte header.
    if (eo < 0 || eo > 22 || ip_info.offset != eo + 20 || ip_info.len < 0) return 0;
    if ((buf[eo] & 0x0f) != 5) return 0;

    uint64_t h =
        ip_info.src ^ ip_info.dst ^ (uint64_t)ip_info.src_addr ^ (uint64_t)ip_info.dst_addr ^ (uint64_t)ip_info.id;
    int slot = (int)((h ^ (h >> 32)) & (IP_FRAGMENTS_POOL_SIZE - 1));
    IP_FRAGMENTS *&rec = pool[slot];
    if (rec && !(rec->info == ip_info)) {  // the newer datagram takes the slot
        delete rec;
        rec = nullptr;
    }
    if (!rec) {
        rec = new (std::nothrow) IP_FRAGMENTS();
        if (!rec) return 0;
        rec->info = ip_info;
    }
    int s = rec->Insert(buf, ip_info);
    if (rec->total_len == 0 || s != rec->total_len || s > IP_FRAGMENTS_MAX_PAYLOAD || !tiles_whole_datagram(rec))
        return 0;

    for (int i = 0; i < rec->max_fragments; i++)
        memcpy(buf + ip_info.offset + rec->offsets[i], rec->data[i], rec->length[i]);
    uint8_t *ip = buf + eo;
    int total = ip_info.offset + s - eo;
    ip[2] = (uint8_t)(total >> 8);
    ip[3] = (uint8_t)total;
    ip[6] = ip[7] = 0;
    uint16_t c = calc_ip_crc(ip);
    memcpy(ip + 10, &c, 2);
    delete rec;
    rec = nullptr;

    int n = ip_info.offset + s;
    int r = eo ? process_eth_pkt(buf, n, &ip_info, 0) : process_ip_pkt(buf, n, &ip_info, 0);
    if (r == 0) return 0;  // the rebuilt datagram is malformed: drop it
    return ip_info.offset + ip_info.len;
}

void IP_FRAGMENTS_POOL::Dump_Expired() {
    main_lock_guard lock;
    if (!pool) return;
    uint64_t now = microtime();
    for (int k = 0; k < IP_FRAGMENTS_SWEEP; k++) {
        int i = (index_clean + k) & (IP_FRAGMENTS_POOL_SIZE - 1);
        if (pool[i] && pool[i]->expiration_time <= now) {
            delete pool[i];
            pool[i] = nullptr;
        }
    }
    index_clean = (index_clean + IP_FRAGMENTS_SWEEP) & (IP_FRAGMENTS_POOL_SIZE - 1);
}
