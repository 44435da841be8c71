// The local readers' per-packet steps and downstream dispatch under arbitrary
// packets and frames: the first input byte picks the TUN or the TAP reader and
// a few settings, the rest is what the device delivered.  Every packet that
// reaches a client is framed for its links (closed devices, so nothing is
// written) and fed into the parity group.  Checked after every input: the
// parity state stays within its block, sequence counters only grow, and a
// packet handed to dispatch lies inside the reader's buffer.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "bonding/dispatch.h"
#include "config/settings.h"
#include "devices/qln_tun.h"
#include "local/local_threads.h"
#include "runtime/functions.h"
#include "runtime/globals.h"
#include "tunnel/server.h"

namespace {

const uint32_t CLIENT_TUN = 0x0200090A;  // 10.9.0.2
std::vector<uint8_t> mem(LOCAL_BUF_SIZE + LOCAL_BUF_SLACK), frag(LOCAL_BUF_SIZE + LOCAL_BUF_SLACK);
QLN_CLIENT *client = nullptr;
uint64_t last_sq_raid = 0, last_sq_not_raid = 0;

bool inside(const uint8_t *p, int len, const std::vector<uint8_t> &v) {
    return p >= v.data() + LOCAL_HEADROOM && len >= 0 && p + len <= v.data() + v.size();
}

int checked_dispatch(uint8_t *buf, int len, IP_ETH_INFO *info, int exclude) {
    if (!inside(buf, len, mem) && !inside(buf, len, frag)) abort();
    return Process_Packet(buf, len, info, exclude);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    for (int i = 0; i < 65536; i++) rnd16[i] = (uint16_t)(i * 40503u + 7);
    for (int k = 0; k < MAX_TUN; k++) tun_pool[k].fd = -1;
    max_tun = 3;
    max_links = 3;
    int s = Create_Client(0x1122334455667788ULL, 0);
    client = qln_clients[s];
    client->protocol_version = 0x00010027;
    client->modem_ip_addr = CLIENT_TUN;
    client->vlan_id = 5;
    client->max_links = 3;
    for (int k = 0; k < 3; k++) {
        QLN_LINK &l = client->links[k];
        l.tun = k;
        l.udp_state = LINK_ESTABLISHED;
        l.tcp_state = k == 1 ? (LINK_CONNECTED | LINK_ESTABLISHED) : LINK_INACTIVE;
        l.conn_udp.current_remote_address = l.conn_tcp.current_remote_address = 0x0207A8C0;
        l.upload_speed_limit = 1000000.0f;
    }
    local_dispatch = checked_dispatch;
    LOG_LEVEL = 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > LOCAL_READ_MAX + 1) return 0;
    const uint8_t ctl = data[0];
    INTERFACE_MTU = (ctl & 2) ? 1500 : 576;
    IGNORE_DF = (ctl >> 2) & 1;
    client->split_state = (ctl >> 3) & 1;
    // Keep the client and its links alive on the real clock.
    const uint64_t now = microtime();
    client->last_activity_time = now;
    for (int k = 0; k < 3; k++)
        client->links[k].conn_udp.ts_last_ping_recv = client->links[k].conn_tcp.ts_last_ping_recv = now;
    // A destination the TAP path finds: the frame's destination MAC.
    if (size >= 7) {
        uint64_t mac = 0;
        memcpy(&mac, data + 1, 6);
        if (mac) Add_ARP(mac, client->client_id);
    }

    const int len = (int)size - 1;
    uint8_t *buf = mem.data() + LOCAL_HEADROOM;
    memcpy(buf, data + 1, (size_t)len);
    IP_ETH_INFO info;
    if (ctl & 1)
        Process_TAP_Frame(buf, len, frag.data() + LOCAL_HEADROOM, &info);
    else
        Process_TUN_Packet(buf, len, frag.data() + LOCAL_HEADROOM, &info);

    const RAID &r = client->raid;
    if (r.counter < 0 || r.counter > RAID_NUMBER) abort();
    if (r.len < 0 || r.len > MAX_RAID_MTU) abort();
    if (client->sq_raid < last_sq_raid || client->sq_not_raid < last_sq_not_raid) abort();
    last_sq_raid = client->sq_raid;
    last_sq_not_raid = client->sq_not_raid;
    return 0;
}
