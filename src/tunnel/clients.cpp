// Client table, connection map, address cache and the client log.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <new>

#include "bonding/routes.h"
#include "config/settings.h"
#include "runtime/functions.h"
#include "runtime/globals.h"
#include "tunnel/ecc.h"
#include "tunnel/server.h"

// Holds the client records and the lookup tables that lead a packet to one of them. Outer 5-tuples
// map to a slot and link, hardware addresses map to a client identifier, and the identifier is
// then resolved to a slot by a scan. Entries age out through periodic sweeps, and retiring a
// client also removes whatever names its slot or identifier. The tables are plain linked chains
// without locks of their own, so callers rely on the main lock.
QLN_CLIENT *qln_clients[MAX_CLIENTS];
// One past the highest slot that may be occupied. Slots below it can be null, so every scan tests
// for that; Control_Cycle lowers it when the last slots are empty.
int max_clients = 0;
QLN_CLIENT_IP_LINK *qln_client_links[QLN_CLIENT_LINKS_BUCKETS];
ARP_CACHE *arps[HASH_ARP];
// Bucket at which the next Check_ARP call resumes.
int ARP_CNT_START = 0;

// ---------------------------------------------------------------------------
// Records

QLN_CLIENT::QLN_CLIENT() {
    client_id = 0;
    protocol_version = 0;
    last_activity_time = 0;
    user_id = -1;
    vlan_id = -1;
    modem_ip_addr = 0;
    // A running minimum has to start high: from zero, no measured round trip could ever be
    // smaller.
    min_round_time = PING_TIMEOUT;
    ts_last_round_time = 0;
    ts_offset = 0;
    ecc_authorized = 0;
    raid_rebuilt = 0;
    protect_copies = 0;
    sq_raid = remote_sq_raid = sq_not_raid = remote_sq_not_raid = 1;
    split_state = 0;
    T = 0;
    max_links = 0;
    total_upload_speed = 0;
    memset(sched, 0, sizeof(sched));
    memset(hold, 0, sizeof(hold));
    hold_next = 0;
    ts_created = 0;
    RND = 0;
    if (HASH_AUTH_LEN != 0) {
        uint64_t v = microtime();
        uint8_t b[8];
        memcpy(b, &v, 8);
        for (int i = 0; i < 8; i++) b[i] ^= (uint8_t)(rand() & 0xFF);
        memcpy(&RND, b, 8);
    }
    COUNT_CLIENTS++;
}

QLN_CLIENT::~QLN_CLIENT() {
    COUNT_CLIENTS--;
    for (QLN_LINK &l : links) Link_Release_Rings(&l);
    for (LINK_HOLD &h : hold) Hold_Free(&h);
    // Pairs with the START line of Create_Client. A record deleted before it received an
    // identifier writes nothing.
    if (client_id != 0) Clients_Log(client_id, "STOP");
    // sort_packets' destructor releases the packets it still holds.
}

QLN_CLIENT_IP_LINK::QLN_CLIENT_IP_LINK()
    : client_index(0), link(0), src_addr(0), dst_addr(0), src_port(0), dst_port(0), ts(0), proto(0), next(nullptr) {
    COUNT_QLN_LINKS++;
}
QLN_CLIENT_IP_LINK::~QLN_CLIENT_IP_LINK() { COUNT_QLN_LINKS--; }

ARP_CACHE::ARP_CACHE() : ID(0), ARP(0), ts(0), next(nullptr) { COUNT_ARP++; }
ARP_CACHE::~ARP_CACHE() { COUNT_ARP--; }

// ---------------------------------------------------------------------------
// Client log

void Clients_Log(uint64_t id, const char *state) {
    // Finish_Client reaches this through the destructor while Check_Client's caller already holds
    // the main lock, so the lock must allow the same thread to take it again.
    main_lock();
    int fd = CLIENTS_LOG_FNAME[0] ? open(CLIENTS_LOG_FNAME, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0664) : -1;
    if (fd >= 0) {
        time_t t = time(nullptr);
        struct timespec ns;
        clock_gettime(CLOCK_REALTIME, &ns);
        struct tm tm;
        localtime_r(&t, &tm);
        char line[600];
        int n = snprintf(line, sizeof(line), "%04d-%02d-%02d %02d:%02d:%02d.%09ld %lld %016llx %s\n", tm.tm_year + 1900,
                         tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, (long)ns.tv_nsec, (long long)t,
                         (unsigned long long)id, state);
        // snprintf returns the length the full text would have had, not what was stored. A result
        // of 700 is cut to 599 here, so write never reads past the buffer.
        if (n > (int)sizeof(line) - 1) n = sizeof(line) - 1;
        if (n > 0 && write(fd, line, n) < 0) {
            // a lost line is not an error anyone can act on
        }
        close(fd);
    }
    main_unlock();
}

// ---------------------------------------------------------------------------
// Start-up

static void free_connection_map() {
    for (int i = 0; i < QLN_CLIENT_LINKS_BUCKETS; i++) {
        while (qln_client_links[i] != nullptr) {
            QLN_CLIENT_IP_LINK *e = qln_client_links[i];
            qln_client_links[i] = e->next;
            delete e;
        }
    }
}

static void free_address_cache() {
    for (int i = 0; i < HASH_ARP; i++) {
        while (arps[i] != nullptr) {
            ARP_CACHE *e = arps[i];
            arps[i] = e->next;
            delete e;
        }
    }
    ARP_CNT_START = 0;
}

// Empties only the address cache and the connection map; qln_clients and max_clients are left as
// they are.
void Init_Server() {
    main_lock();
    free_address_cache();
    free_connection_map();
    main_unlock();
    ECC_Init();
}

// ---------------------------------------------------------------------------
// Client table

// Slot of the record that has gone longest without proving its device, or -1
// when every record is proven.
static int oldest_unproven() {
    int oldest = -1;
    for (int i = 0; i < max_clients; i++) {
        QLN_CLIENT *c = qln_clients[i];
        if (c == nullptr || c->ecc_authorized) continue;
        // The strict comparison keeps the lowest slot when two records have the same creation
        // time.
        if (oldest < 0 || c->ts_created < qln_clients[oldest]->ts_created) oldest = i;
    }
    return oldest;
}

// Uses the first free slot, then a new one at the end, then one won by retirement. It does not
// look for an existing record with the same identifier: a second call makes a second record, and
// Find_Client_By_ID would return only the lower slot. Gives -1 when all slots hold proven clients
// or memory runs out.
int Create_Client(uint64_t client_id, uint32_t client_ip) {
    int slot = -1;
    for (int i = 0; i < max_clients; i++)
        if (qln_clients[i] == nullptr) {
            slot = i;
            break;
        }
    if (slot < 0 && max_clients < MAX_CLIENTS) slot = max_clients++;
    if (slot < 0) {
        // A full table makes room by retiring the oldest record that has not
        // proven its device: made-up identifiers cannot keep genuine clients
        // out.  Proven clients are never retired for a newcomer.
        slot = oldest_unproven();
        if (slot < 0) return -1;
        Finish_Client(slot);
    }

    QLN_CLIENT *c = new (std::nothrow) QLN_CLIENT();
    // On this path a client retired to make room is already gone, and the slot simply stays null.
    if (c == nullptr) return -1;
    c->client_id = client_id;
    c->last_activity_time = c->ts_created = microtime();
    c->ecc_authorized = 0;
    qln_clients[slot] = c;
    Index_Client_Addr(slot);  // no address yet: whatever the slot was indexed under goes

    Clients_Log(client_id, "START");
    const uint8_t *ip = (const uint8_t *)&client_ip;
    Log(2, "Create client %016llx %d.%d.%d.%d\n", (unsigned long long)client_id, ip[0], ip[1], ip[2], ip[3]);
    return slot;
}

int Find_Client_By_ID(uint64_t client_id) {
    for (int i = 0; i < max_clients; i++)
        if (qln_clients[i] != nullptr && qln_clients[i]->client_id == client_id) return i;
    return -1;
}

// Bucket of an outer 5-tuple.
static inline int link_bucket(uint32_t src_addr, uint32_t dst_addr, uint16_t src_port, uint16_t dst_port) {
    // Folds the tuple to 16 bits as the index into rnd16. Ports 0x1234 and 0x0050 with addresses
    // 0x0A000001 and 0x0A000002 give 0x1264 ^ 0x0003 = 0x1267, the equal upper halves cancelling
    // out.
    uint32_t h = (src_port ^ dst_port ^ src_addr ^ dst_addr ^ (src_addr >> 16) ^ (dst_addr >> 16)) & 0xFFFF;
    // Masking reaches every bucket only if QLN_CLIENT_LINKS_BUCKETS is a power of two.
    return rnd16[h] & (QLN_CLIENT_LINKS_BUCKETS - 1);
}

// The protocol is not part of the hash, so TCP and UDP flows with equal addresses and ports share
// a bucket and are told apart by the comparison below.
static QLN_CLIENT_IP_LINK *find_entry(const IP_ETH_INFO *info) {
    QLN_CLIENT_IP_LINK *e =
        qln_client_links[link_bucket(info->src_addr, info->dst_addr, info->src_port, info->dst_port)];
    for (; e != nullptr; e = e->next)
        if (e->src_addr == info->src_addr && e->dst_addr == info->dst_addr && e->src_port == info->src_port &&
            e->dst_port == info->dst_port && e->proto == info->ip_proto)
            return e;
    return nullptr;
}

int Find_Client_By_IP(IP_ETH_INFO *info, int *link, uint64_t now) {
    QLN_CLIENT_IP_LINK *e = find_entry(info);
    if (e == nullptr) return -1;
    // Each lookup renews the entry, so a connection carrying traffic is not swept by
    // Collect_Garbage. A caller that already read the clock passes it in now; 0 reads it here.
    e->ts = now ? now : microtime();
    if (e->client_index < 0 || e->client_index >= max_clients || qln_clients[e->client_index] == nullptr) return -1;
    // Written only on success; after -1 the caller's link value is unchanged.
    if (link != nullptr) *link = e->link;
    return e->client_index;
}

// Inserts the tuple or rebinds it: an existing entry is overwritten, so a tuple belongs to one
// client and link at a time. If allocation fails nothing is stored, and Find_Client_By_IP keeps
// returning -1 for it.
void Update_IP_Info(int client_index, int link, IP_ETH_INFO *info) {
    uint64_t now = microtime();
    QLN_CLIENT_IP_LINK *e = find_entry(info);
    if (e == nullptr) {
        e = new (std::nothrow) QLN_CLIENT_IP_LINK();
        if (e == nullptr) return;
        e->src_addr = info->src_addr;
        e->dst_addr = info->dst_addr;
        e->src_port = info->src_port;
        e->dst_port = info->dst_port;
        e->proto = info->ip_proto;
        int b = link_bucket(e->src_addr, e->dst_addr, e->src_port, e->dst_port);
        e->next = qln_client_links[b];
        qln_client_links[b] = e;
    }
    e->ts = now;
    e->link = link;
    e->client_index = client_index;
}

int Find_Client(IP_ETH_INFO *info, uint64_t now) {
    // Without an Ethernet header there is no hardware address to look up, so the destination IP
    // address picks the route.
    if (info->eth_offset == 0) return Get_IP_Route(info->dst_addr, now);
    uint64_t id = Find_ID_by_ARP(info->dst);
    // An ARP frame whose destination hardware address is unknown is tried again by the IP address
    // it asks for, stored in the same cache under a key marked with ARP_IP_KEY_BIT.
    if (id == 0 && info->eth_proto == ETH_P_ARP) id = Find_ID_by_ARP((uint64_t)info->dst_addr | ARP_IP_KEY_BIT);
    if (id == 0) return -1;
    return Find_Client_By_ID(id);
}

// ---------------------------------------------------------------------------
// Address cache

void Add_ARP(uint64_t ARP, uint64_t ID) {
    // The server's own TAP address must not resolve to a client.
    if (ARP == TAP_HW_ADDR || ID == TAP_HW_ADDR) return;
    int b = (int)(ARP % HASH_ARP);
    ARP_CACHE *e = arps[b];
    while (e != nullptr && e->ARP != ARP) e = e->next;
    if (e == nullptr) {
        e = new (std::nothrow) ARP_CACHE();
        if (e == nullptr) return;
        e->ARP = ARP;
        e->next = arps[b];
        arps[b] = e;
    }
    // The latest caller wins: an address seen behind another client moves to that client.
    e->ID = ID;
    // Seconds, whereas connection map entries are stamped in microseconds.
    e->ts = (time_t)sectime();
}

// Returns 0 for an unknown address. Age is not tested, so an expired entry still answers until
// Check_ARP reaches its bucket.
uint64_t Find_ID_by_ARP(uint64_t ARP) {
    for (ARP_CACHE *e = arps[ARP % HASH_ARP]; e != nullptr; e = e->next)
        if (e->ARP == ARP) return e->ID;
    return 0;
}

// Removes the entries of one bucket for which drop(entry) holds.
template <typename F>
static void drop_arp_entries(int bucket, F drop) {
    // pp addresses the pointer that leads to the current entry, so removing the chain's head needs
    // no special case. After a removal it stays put, because it already leads to the next entry.
    ARP_CACHE **pp = &arps[bucket];
    while (*pp != nullptr) {
        ARP_CACHE *e = *pp;
        if (drop(e)) {
            *pp = e->next;
            delete e;
        } else {
            pp = &e->next;
        }
    }
}

// Sweeps ARP_CHECK_BUCKETS buckets per call and wraps at the end of the table, which spreads the
// cost over several calls. An entry can therefore outlive ARP_TIMEOUT by up to a full round.
void Check_ARP() {
    time_t now = (time_t)sectime();
    for (int i = 0; i < ARP_CHECK_BUCKETS; i++) {
        drop_arp_entries(ARP_CNT_START, [now](const ARP_CACHE *e) { return e->ts + ARP_TIMEOUT < now; });
        ARP_CNT_START = (ARP_CNT_START + 1) % HASH_ARP;
    }
}

// ---------------------------------------------------------------------------
// Expiry and retirement

template <typename F>
static void drop_map_entries(F drop) {
    for (int i = 0; i < QLN_CLIENT_LINKS_BUCKETS; i++) {
        QLN_CLIENT_IP_LINK **pp = &qln_client_links[i];
        while (*pp != nullptr) {
            QLN_CLIENT_IP_LINK *e = *pp;
            if (drop(e)) {
                *pp = e->next;
                delete e;
            } else {
                pp = &e->next;
            }
        }
    }
}

void Collect_Garbage() {
    uint64_t now = microtime();
    // Compared as a sum: with now - ts, a stamp later than now would wrap to a huge unsigned age
    // and drop a fresh entry.
    drop_map_entries([now](const QLN_CLIENT_IP_LINK *e) { return e->ts + PING_TIMEOUT < now; });
    Trim_IP_Routes(now);
}

// Does nothing for an empty or out-of-range slot. It leaves max_clients alone, so a loop over the
// slots can retire clients as it goes.
void Finish_Client(int client_index) {
    if (client_index < 0 || client_index >= MAX_CLIENTS || qln_clients[client_index] == nullptr) return;
    QLN_CLIENT *c = qln_clients[client_index];
    // Copied because the cache sweep below matches on it.
    uint64_t id = c->client_id;
    printf("finish client %016llx / %d\n", (unsigned long long)id, client_index);
    Log(2, "Finish client %016llx\n", (unsigned long long)id);

    // What names the slot or the identifier goes with the client: a later
    // client in the same slot must not receive what was meant for this one.
    drop_map_entries([client_index](const QLN_CLIENT_IP_LINK *e) { return e->client_index == client_index; });
    Remove_IP_Routes(client_index);
    // The cache is hashed by address, not by identifier, so every bucket has to be walked.
    if (id != 0)
        for (int b = 0; b < HASH_ARP; b++) drop_arp_entries(b, [id](const ARP_CACHE *e) { return e->ID == id; });

    // The slot is emptied before its address index is refreshed and before the record is freed, so
    // the table never points to a deleted record.
    qln_clients[client_index] = nullptr;
    Index_Client_Addr(client_index);
    delete c;
}
