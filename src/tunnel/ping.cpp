// Ping exchange: a client pings every connection of every link; the server
// answers each ping with an echo (carrying RND, and the challenge until the
// device is proven) and takes the client's response as its key proof and
// signature.  Echo and response give the connection's round trip and the
// offset between the client's clock and ours.  The server never pings first.
//
// All handlers run on the receive path with the main lock held.
#include <string.h>

#include <new>

#include "bonding/routes.h"
#include "config/settings.h"
#include "devices/qln_tun.h"
#include "packet/transport.h"
#include "runtime/drops.h"
#include "runtime/functions.h"
#include "runtime/globals.h"
#include "tunnel/server.h"

// Largest gap (bytes) taken as loss; anything further off is a counter reset.
#define MAX_BYTE_GAP 100000000LL

void Update_Bytes_Recv(QLN_CONNECTION *conn, uint64_t got, int total_len) {
    conn->remote_bytes_recv = got + (uint64_t)(int64_t)total_len;
}

void Count_Byte_Gap(QLN_LINK *link, uint64_t expected, uint64_t got, int total_len) {
    // The difference is taken in 64 bits so that a jump of more than 2^31 bytes
    // (a restarted peer) can never pass for a plausible gap.
    int64_t diff = (int64_t)(got - expected);
    int32_t gap = (diff > MAX_BYTE_GAP || diff < -MAX_BYTE_GAP) ? 0 : (int32_t)diff;
    link->download_drops += gap / DROPS_FADE;
    link->download_speed += total_len;
}

void Send_Ping(QLN_LINK *link, int link_index, int proto, int cmd, uint64_t sq_raid, uint64_t AUTH,
               const uint8_t *RAND) {
    if (!Link_Can_Send(link)) return;
    if (cmd == QLN_CMD_PING_ECHO || cmd == QLN_CMD_PING_RESP) LAST_CUSTOMER_TRAFFIC = (time_t)sectime();
    if (proto != 6 && proto != 17) return;
    QLN_CONNECTION *conn = Link_Connection(link, proto);

    // 14 bytes for an Ethernet header, then IPv4 + transport + the ping.
    uint8_t frame[LINK_HEADROOM + TCP_HEADERS_LEN + QLN_LEN_PING_SIGNED];
    uint8_t *ip = frame + LINK_HEADROOM;
    int hdr = proto == 6 ? Fill_TCP_Header(link, ip, 0, 0) : Fill_UDP_Header(link, ip, 0);
    uint8_t *payload = ip + hdr;

    PING_PKT p;
    memset(&p, 0, sizeof(p));
    p.cmd = (uint8_t)cmd;
    p.link = (uint8_t)link_index;
    p.priority = (uint8_t)link->priority;
    p.nop = 0;
    p.client_id = link->client_id;
    conn->ts_last_ping_sent = microtime();
    p.ts_send = conn->ts_last_ping_sent;
    p.ts_recv = conn->ts_last_remote_ping;
    p.local_bytes_sent = conn->local_bytes_sent;
    p.remote_bytes_recv = conn->remote_bytes_recv;
    Put_Loss_Rate(&p.remote_drops_float, link->use_download_var, link->download_drops, link->download_speed, 1);
    p.sq_raid = sq_raid;
    p.ip_addr = main_tun_addr;
    p.AUTH = AUTH;
    memcpy(payload, &p, sizeof(p));
    int plen = sizeof(p);
    if (RAND != nullptr) {
        memcpy(payload + plen, RAND, RAND_SIGN_LEN);
        plen += RAND_SIGN_LEN;
    }

    int n = proto == 6 ? Fill_TCP_Header(link, ip, plen, TCP_FLAG_PSH | TCP_FLAG_ACK) : Fill_UDP_Header(link, ip, plen);
    conn->local_bytes_sent += n;
    link->upload_speed += n;
    link->upload_requested_speed += n;
    if (conn->current_remote_address != 0) link->write(frame, LINK_HEADROOM + n);
}

// The client of a ping or response: by the connection map, unless the entry
// names another client (two clients behind one 5-tuple), else by identifier.
static int find_ping_client(IP_ETH_INFO *info, uint64_t client_id) {
    int slot = Find_Client_By_IP(info, nullptr);
    if (slot >= 0 && qln_clients[slot]->client_id != client_id) slot = -1;
    if (slot < 0) slot = Find_Client_By_ID(client_id);
    return slot;
}

// Answer to a test ping: built on a throw-away link so that no client state is
// touched.  Static storage because the record is large; the main lock
// serialises its use.
static void answer_test_ping(int link_index, IP_ETH_INFO *info, const PING_PKT &ping) {
    Log(5, "Get test link %016llx %08x %d %d\n", (unsigned long long)ping.client_id, info->dst_addr, link_index,
        info->dst_port);
    alignas(QLN_LINK) static unsigned char storage[sizeof(QLN_LINK)];
    QLN_LINK *t = new (storage) QLN_LINK();
    t->client_id = ping.client_id;
    t->tun = qln_links[link_index].tun;
    t->local_address = info->dst_addr;
    t->conn_udp.current_remote_address = info->src_addr;
    t->conn_udp.local_port = info->dst_port;
    t->conn_udp.remote_port = info->src_port;
    Send_Ping(t, ping.link, 17, QLN_CMD_PING_TEST, 0, 0, nullptr);
}

// ---------------------------------------------------------------------------
// Paths.  The identifier travels in clear in every ping, so a ping that
// carries it proves nothing about where the client is.  A connection moves to
// a new outer 5-tuple (a NAT that gave the client a new mapping) only once its
// current path has been silent for REBIND_HOLD, and, with the key proof on,
// only when a ping response from the new 5-tuple passes it.

int Connection_On_Path(const QLN_LINK *link, const QLN_CONNECTION *conn, int link_index, const IP_ETH_INFO *info) {
    return conn->current_remote_address == info->src_addr && conn->remote_port == info->src_port &&
           conn->local_port == info->dst_port && link->local_address == info->dst_addr &&
           link->tun == qln_links[link_index].tun;
}

// Bound to a path other than the packet's, and that path was heard from
// within REBIND_HOLD.
static int path_held(const QLN_LINK *link, const QLN_CONNECTION *conn, int link_index, const IP_ETH_INFO *info,
                     uint64_t ct) {
    return conn->current_remote_address != 0 && !Connection_On_Path(link, conn, link_index, info) &&
           conn->ts_last_path_recv + REBIND_HOLD > ct;
}

static int is_pending(const QLN_CONNECTION *conn, int link_index, const IP_ETH_INFO *info) {
    return conn->pending_remote_address != 0 && conn->pending_remote_address == info->src_addr &&
           conn->pending_remote_port == info->src_port && conn->pending_local_port == info->dst_port &&
           conn->pending_local_address == info->dst_addr && conn->pending_tun == qln_links[link_index].tun;
}

// Binds the connection (and the link's device and address) to the packet's path.
static void bind_path(QLN_LINK *link, QLN_CONNECTION *conn, int link_index, const IP_ETH_INFO *info, uint64_t ct) {
    link->tun = qln_links[link_index].tun;
    link->local_address = info->dst_addr;
    conn->current_remote_address = info->src_addr;
    conn->local_port = info->dst_port;
    conn->remote_port = info->src_port;
    conn->pending_remote_address = 0;
    conn->ts_last_path_recv = ct;
}

// The echo to a ping from a path the connection does not move to: sent where
// the ping came from, on a throw-away link, so that nothing of the client's
// connection, its path or its counters changes.
static void answer_elsewhere(int link_index, IP_ETH_INFO *info, const PING_PKT &ping, QLN_CLIENT *c) {
    alignas(QLN_LINK) static unsigned char storage[sizeof(QLN_LINK)];
    QLN_LINK *t = new (storage) QLN_LINK();
    t->tun = qln_links[link_index].tun;
    t->local_address = info->dst_addr;
    t->priority = ping.priority;
    t->use_download_var = ping.AUTH >= PROTOCOL_VERSION_WITH_DOWNLOAD_VAR ? 1 : 0;
    if (info->ip_proto == 6) {
        t->tcp_did = info->sid;
        t->tcp_sid = info->did;
    }
    QLN_CONNECTION *conn = Link_Connection(t, info->ip_proto);
    conn->current_remote_address = info->src_addr;
    conn->local_port = info->dst_port;
    conn->remote_port = info->src_port;
    conn->ts_last_remote_ping = ping.ts_send;
    Send_Ping(t, ping.link, info->ip_proto, QLN_CMD_PING_ECHO, c->sq_raid, c->RND,
              c->ecc_authorized ? nullptr : RAND_SIGN);
}

void Process_Ping(int link_index, IP_ETH_INFO *info, uint8_t *buf, int len, int total_len) {
    if (len < QLN_MIN_LEN_PING) return drop(DROP_BAD_COMMAND);
    if (link_index < 0 || link_index >= MAX_LINKS) return drop(DROP_BAD_LINK);
    PING_PKT ping;
    memcpy(&ping, buf, sizeof(ping));
    uint64_t ct = microtime();

    if (ping.link >= MAX_LINKS) {
        Log(5, "Client %016llx wrong link num\n", (unsigned long long)ping.client_id);
        return drop(DROP_BAD_LINK);
    }
    if (ping.AUTH < PROTOCOL_VERSION_MIN || ping.AUTH > PROTOCOL_VERSION_MAX) {
        Log(3, "Client %016llx request version %08llx, not supported (%08x %08x)\n", (unsigned long long)ping.client_id,
            (unsigned long long)ping.AUTH, PROTOCOL_VERSION_MIN, PROTOCOL_VERSION_MAX);
        return drop(DROP_BAD_VERSION);
    }
    if (buf[0] == QLN_CMD_PING_TEST) {  // exactly 8: 0x88 is an ordinary ping
        if (info->ip_proto == 17) answer_test_ping(link_index, info, ping);
        return;
    }

    int slot = find_ping_client(info, ping.client_id);
    if (slot < 0) {
        slot = Create_Client(ping.client_id, ping.ip_addr);
        Log(4, "created client %d %016llx\n", slot, (unsigned long long)ping.client_id);
    }
    if (slot < 0) {
        Log(3, "Client %016llx declined (can't allocate new client context)\n", (unsigned long long)ping.client_id);
        return drop(DROP_CLIENT_NOT_CREATED);
    }
    QLN_CLIENT *c = qln_clients[slot];
    {
        QLN_LINK *l = &c->links[ping.link];
        QLN_CONNECTION *cn = Link_Connection(l, info->ip_proto);
        // With the key proof on, an admitted client's connection is bound to
        // a path only by a response that passes it, also when it has none
        // (cleared after its pings stopped): whoever pings first must not
        // take the place the client comes back to.
        int proof_needed = HASH_AUTH_LEN != 0 && (cn->current_remote_address != 0 || c->user_id >= 0);
        if (!Connection_On_Path(l, cn, link_index, info) && (path_held(l, cn, link_index, info, ct) || proof_needed)) {
            // Answered where it came from; the connection stays.  With the key
            // proof on, a silent path moves once the response from the new
            // one passes it.
            if (!path_held(l, cn, link_index, info, ct)) {
                cn->pending_remote_address = info->src_addr;
                cn->pending_remote_port = info->src_port;
                cn->pending_local_port = info->dst_port;
                cn->pending_local_address = info->dst_addr;
                cn->pending_tun = qln_links[link_index].tun;
            }
            answer_elsewhere(link_index, info, ping, c);
            return;
        }
    }
    Update_IP_Info(slot, ping.link, info);

    c->protocol_version = ping.AUTH;
    c->last_activity_time = ct;
    c->remote_sq_raid = ping.sq_raid;
    if (c->max_links < ping.link + 1) c->max_links = ping.link + 1;
    QLN_LINK &link = c->links[ping.link];
    link.priority = ping.priority;
    link.rx_packets++;
    link.rx_bytes += (uint64_t)total_len;

    if (info->ip_proto == 6) {
        // Continue the client's emulated TCP stream from its own numbers.
        link.tcp_did = info->sid;
        if (link.tcp_sid == 0) link.tcp_sid = info->did;
    }
    link.use_download_var = ping.AUTH >= PROTOCOL_VERSION_WITH_DOWNLOAD_VAR ? 1 : 0;

    QLN_CONNECTION *conn = Link_Connection(&link, info->ip_proto);
    conn->ts_last_remote_ping = ping.ts_send;
    conn->ts_last_ping_sent = ct;
    Get_Loss_Rate(&ping.remote_drops_float, link.use_download_var, &link.upload_drops, &link.upload_real_speed);

    uint64_t expected = conn->remote_bytes_recv;
    Update_Bytes_Recv(conn, ping.local_bytes_sent, total_len);

    // Bind the connection to the path this ping came by.
    bind_path(&link, conn, link_index, info, ct);

    // The first ping on a connection counts no gap and no speed.
    if (expected != 0) Count_Byte_Gap(&link, expected, Loss_Bounded(expected, ping.local_bytes_sent), total_len);
    c->modem_ip_addr = ping.ip_addr;
    Index_Client_Addr(slot);

    Send_Ping(&link, ping.link, info->ip_proto, QLN_CMD_PING_ECHO, c->sq_raid, c->RND,
              c->ecc_authorized ? nullptr : RAND_SIGN);
}

void Process_Ping_Resp(int link_index, IP_ETH_INFO *info, uint8_t *buf, int len, int total_len) {
    (void)link_index;
    if (len < QLN_MIN_LEN_PING) return drop(DROP_BAD_COMMAND);
    PING_PKT resp;
    memcpy(&resp, buf, sizeof(resp));
    uint64_t ct = microtime();

    if (resp.link >= MAX_LINKS) return drop(DROP_BAD_LINK);
    if (info->ip_proto != 6 && info->ip_proto != 17) return drop(DROP_NOT_TRANSPORT);
    int slot = find_ping_client(info, resp.client_id);
    if (slot < 0) return drop(DROP_UNKNOWN_CLIENT);
    QLN_CLIENT *c = qln_clients[slot];
    QLN_LINK &link = c->links[resp.link];
    QLN_CONNECTION *conn = Link_Connection(&link, info->ip_proto);

    // A response from another path than the connection's is taken only as the
    // key proof of a move that a ping from there asked for (key proof on,
    // the current path silent for REBIND_HOLD); any other is ignored whole.
    int move = 0;
    if ((conn->current_remote_address != 0 || conn->pending_remote_address != 0) &&
        !Connection_On_Path(&link, conn, link_index, info)) {
        if (HASH_AUTH_LEN == 0 || !is_pending(conn, link_index, info) || path_held(&link, conn, link_index, info, ct))
            return drop(DROP_UNKNOWN_CLIENT);  // the connection is not this path's
        move = 1;
    }

    // The connection's send-time ring, before anything changes: without
    // memory for it the client is declined as it stands and tries again with
    // its next response.
    uint32_t *ring = nullptr;
    if (conn->ts_data == nullptr) {
        ring = Ring_Take();
        if (ring == nullptr) {
            Log(3, "Client %016llx declined (can't allocate new client context)\n", (unsigned long long)c->client_id);
            return drop(DROP_CLIENT_NOT_CREATED);
        }
    }

    if (!c->ecc_authorized) {
        if (len < QLN_LEN_PING_SIGNED || !Check_ECC(buf + QLN_MIN_LEN_PING)) {
            Ring_Put(ring);
            return drop(DROP_BAD_SIGNATURE);
        }
        c->ecc_authorized = 1;
    }

    int user_id = -1, vlan_id = -1;
    if (HASH_AUTH_LEN != 0) {
        if (!Check_Auth_Client(&user_id, resp.AUTH, c->RND, &vlan_id)) {
            Ring_Put(ring);
            return drop(DROP_BAD_KEY_PROOF);
        }
    } else {
        user_id = 0;
    }
    if (ring != nullptr) conn->ts_data = ring;
    if (move) {
        // What the ping from this path would have set, had it bound it.
        bind_path(&link, conn, link_index, info, ct);
        if (c->max_links < resp.link + 1) c->max_links = resp.link + 1;
        link.priority = resp.priority;
        link.use_download_var = c->protocol_version >= PROTOCOL_VERSION_WITH_DOWNLOAD_VAR ? 1 : 0;
        if (info->ip_proto == 6 && link.tcp_sid == 0) link.tcp_sid = info->did;
    }
    conn->ts_last_path_recv = ct;
    Log(5, "Userid = %d %d %d\n", user_id, c->user_id, vlan_id);
    if (c->user_id != user_id) {
        uint32_t ip_le;
        memcpy(&ip_le, &resp.ip_addr, 4);
        char text[100];
        snprintf(text, sizeof(text), "AUTH %d %08llx %08x %d", user_id, (unsigned long long)c->protocol_version, ip_le,
                 vlan_id);
        Clients_Log(c->client_id, text);
        c->user_id = user_id;
    }
    c->vlan_id = vlan_id;
    Update_IP_Info(slot, resp.link, info);

    c->last_activity_time = ct;
    c->remote_sq_raid = resp.sq_raid;
    link.rx_packets++;
    link.rx_bytes += (uint64_t)total_len;
    if (info->ip_proto == 6) {
        link.tcp_did = info->sid;
        link.tcp_state = LINK_CONNECTED | LINK_ESTABLISHED;
    } else {
        link.udp_state = LINK_ESTABLISHED;
    }

    uint64_t expected = conn->remote_bytes_recv;
    Update_Bytes_Recv(conn, resp.local_bytes_sent, total_len);

    conn->ts_last_remote_ping = resp.ts_send;
    conn->ts_last_ping_recv = ct;
    conn->ping_time = ct - resp.ts_recv;  // resp.ts_recv echoes our echo's ts_send
    const uint64_t prev_acked = conn->local_bytes_recv;
    conn->local_bytes_recv = resp.remote_bytes_recv;
    // The answer acknowledges our echo and all before it: a round trip and
    // delivered bytes for the downstream scheduler's estimates.
    Sched_Link_Acked(&c->sched[resp.link], &link,
                     conn->local_bytes_recv > prev_acked ? conn->local_bytes_recv - prev_acked : 0,
                     conn->ping_time < 10000000 ? conn->ping_time : 0, ct, 1);

    // Clock offset from the best round trip seen: the client clock at
    // mid-flight minus ours.  Refreshed when a round trip comes close to the
    // best, or when the last correction is too old.
    if (c->ts_last_round_time + TIME_CORRECTION_TIMEOUT < ct ||
        conn->ping_time < c->min_round_time + TIME_CORRECTION_INTERVAL) {
        c->ts_last_round_time = ct;
        if (conn->ping_time < c->min_round_time) c->min_round_time = conn->ping_time;
        c->ts_offset = (int64_t)(resp.ts_send + conn->ping_time / 2 - ct);
    }

    if (expected != 0) Count_Byte_Gap(&link, expected, Loss_Bounded(expected, resp.local_bytes_sent), total_len);
    Get_Loss_Rate(&resp.remote_drops_float, link.use_download_var, &link.upload_drops, &link.upload_real_speed);

    conn->delay = ct - (resp.ts_send - (uint64_t)c->ts_offset);  // one-way, in our clock
    conn->ts_last_delay = ct;
    c->modem_ip_addr = resp.ip_addr;
    Index_Client_Addr(slot);
}
