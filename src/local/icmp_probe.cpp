// ICMP echo probes of the server's uplinks and the taking of their answers.
#include "local/icmp_probe.h"

#include <pthread.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "config/link_decl.h"
#include "config/settings.h"
#include "devices/qln_link.h"
#include "local/nat.h"
#include "packet/transport.h"
#include "runtime/functions.h"

// Sends ICMP echo requests out of the server uplinks and matches the replies to them. A looping
// thread sends through each uplink that is due, recording target, sequence number and send time in
// that uplink's slot before the packet is written, so even an immediate reply finds them. The
// reply side checks a received packet against the slot and, on a match, updates the uplink's round
// trip and last-answer time. Both sides use the slots under one mutex, which is not held during
// the device write.
ICMP_PROBE icmp_probes[MAX_LINKS];
static pthread_mutex_t probe_mutex = PTHREAD_MUTEX_INITIALIZER;

#define PROBE_IP_LEN (20 + 8 + ICMP_PROBE_PAYLOAD)
#define PROBE_TTL 64

static void put16(uint8_t *p, uint16_t v) {
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
}

// Internet checksum of len bytes (RFC 1071), as the two bytes to store.
static void store_icmp_sum(uint8_t *icmp, int len) {
    // The checksum bytes must still be zero here, since they are summed too.
    uint32_t sum = 0;
    for (int i = 0; i + 1 < len; i += 2) sum += get_u16_net(icmp + i);
    if (len & 1) sum += (uint32_t)icmp[len - 1] << 8;
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    put16(icmp + 2, (uint16_t)~sum);
}

static bool icmp_sum_ok(const uint8_t *icmp, int len) {
    uint32_t sum = 0;
    for (int i = 0; i + 1 < len; i += 2) sum += get_u16_net(icmp + i);
    if (len & 1) sum += (uint32_t)icmp[len - 1] << 8;
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    // The sum includes the stored checksum, so an intact message folds to 0xFFFF.
    return sum == 0xFFFF;
}

static int n_links() { return max_links < MAX_LINKS ? max_links : MAX_LINKS; }

int Send_ICMP_Probe(int i, uint64_t now) {
    if (i < 0 || i >= n_links() || !NAT_Link_Can_Send(i)) return 0;
    QLN_LINK &l = qln_links[i];

    pthread_mutex_lock(&probe_mutex);
    ICMP_PROBE &p = icmp_probes[i];
    // A zero entry ends the list: with two addresses the index goes 0, 1, then 2 wraps to 0.
    if (p.next_server >= 8 || ICMP_SERVERS[p.next_server] == 0) p.next_server = 0;
    const uint32_t target = ICMP_SERVERS[p.next_server];
    if (target == 0) {
        pthread_mutex_unlock(&probe_mutex);
        return 0;
    }
    p.next_server++;
    p.seq++;
    p.target = target;
    p.answered = 0;
    p.sent = now;
    // Copied under the lock because the frame is built after it is released.
    const uint16_t seq = p.seq;
    pthread_mutex_unlock(&probe_mutex);
    // Set before the write, so a failed write also waits a full interval before the next try.
    l.icmp_last_ping_sent = now;

    uint8_t frame[LINK_HEADROOM + PROBE_IP_LEN];
    memset(frame, 0, sizeof(frame));
    uint8_t *ip = frame + LINK_HEADROOM;
    ip[0] = 0x45;
    put16(ip + 2, PROBE_IP_LEN);
    put16(ip + 4, seq);
    ip[8] = PROBE_TTL;
    ip[9] = 1;
    memcpy(ip + 12, &l.local_address, 4);
    memcpy(ip + 16, &target, 4);
    uint16_t c = calc_ip_crc(ip);
    memcpy(ip + 10, &c, 2);
    uint8_t *icmp = ip + 20;
    icmp[0] = 8;  // echo request
    put16(icmp + 4, (uint16_t)(ICMP_PROBE_IDENT + i));
    put16(icmp + 6, seq);
    // The reply side does not read these bytes back; it takes the round trip from the slot's send
    // time.
    for (int k = 0; k < 8; k++) icmp[8 + k] = (uint8_t)(now >> (56 - 8 * k));
    store_icmp_sum(icmp, 8 + ICMP_PROBE_PAYLOAD);
    return l.write(frame, (int)sizeof(frame)) > 0;
}

int Send_ICMP_Probes(uint64_t now) {
    int sent = 0;
    for (int i = 0; i < n_links(); i++) {
        const QLN_LINK &l = qln_links[i];
        if (l.icmp_last_ping_sent != 0 && now < l.icmp_last_ping_sent + PING_ICMP_INTERVAL) continue;
        // An uplink that cannot send returns 0 without a new send time, so it stays due and is
        // tried again on the next pass.
        sent += Send_ICMP_Probe(i, now);
    }
    return sent;
}

int ICMP_Probe_Reply(int tun_index, IP_ETH_INFO *info, const uint8_t *ip, int ip_len, uint64_t now) {
    if (info->ip_proto != 1 || ip_len < 20) return 0;
    const int ihl = (ip[0] & 0x0F) * 4;
    const int total = get_u16_net(ip + 2);
    if (ihl < 20 || total > ip_len || total < ihl + 8) return 0;
    // The mask covers the more-fragments bit and the 13-bit offset; don't-fragment (0x4000)
    // passes.
    if (get_u16_net(ip + 6) & 0x3FFF) return 0;  // fragment
    const uint8_t *icmp = ip + ihl;
    if (icmp[0] != 0 || icmp[1] != 0) return 0;  // not an echo reply
    // For example, identifier 0xB602 gives uplink 2; identifiers outside the uplinks' range are
    // not ours.
    const int link = (int)get_u16_net(icmp + 4) - ICMP_PROBE_IDENT;
    if (link < 0 || link >= n_links()) return 0;
    QLN_LINK &l = qln_links[link];
    if (l.tun != tun_index || info->dst_addr != l.local_address) return 0;
    if (!icmp_sum_ok(icmp, total - ihl)) return 0;

    const uint16_t seq = get_u16_net(icmp + 6);
    pthread_mutex_lock(&probe_mutex);
    ICMP_PROBE &p = icmp_probes[link];
    // The time check keeps the unsigned subtraction below from wrapping.
    const bool match = p.target != 0 && !p.answered && p.seq == seq && p.target == info->src_addr && now >= p.sent;
    if (match) {
        p.answered = 1;
        l.icmp_ping_time = now - p.sent;
        l.icmp_last_ping_recv = now;
    }
    pthread_mutex_unlock(&probe_mutex);
    return match ? 1 : 0;
}

void *Thread_ICMP_Probe(void *) {
    Log(2, "start icmp probe thread %d\n", (int)syscall(SYS_gettid));
    for (;;) {
        if (NAT_In_Use()) Send_ICMP_Probes(microtime());
        usleep(ICMP_PROBE_TICK_US);
    }
    return nullptr;
}

void icmp_probe_reset_for_test() {
    pthread_mutex_lock(&probe_mutex);
    // Zeroed targets match no reply; the times kept in qln_links stay as they are.
    memset(static_cast<void *>(icmp_probes), 0, sizeof(icmp_probes));
    pthread_mutex_unlock(&probe_mutex);
}
