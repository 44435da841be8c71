// Data reception: the emulated TCP handshake, dispatch of tunnel packets by
// command, the data path of one packet (client and link by outer 5-tuple,
// byte and time accounting, acknowledgement round trip, parity store,
// duplicate check, address learning, flow accounting, delivery), and the
// stand-alone acknowledgement.  Everything runs under the main lock.
#include "tunnel/data_recv.h"

#include <stdlib.h>
#include <string.h>

#include "bonding/dispatch.h"
#include "bonding/duplicates.h"
#include "bonding/link_sched.h"
#include "bonding/routes.h"
#include "config/settings.h"
#include "devices/qln_tun.h"
#include "packet/transport.h"
#include "runtime/drops.h"
#include "runtime/functions.h"
#include "runtime/globals.h"
#include "tunnel/server.h"

DATA_RECV_CALLS data_recv_calls;

void Process_CMD_Data(int link_index, IP_ETH_INFO *info, uint8_t *buf, int len, int total_len) {
    uint64_t ct = microtime();
    const uint8_t cmd_byte = buf[0];
    const int cmd = cmd_byte & QLN_CMD_MASK;
    const int is_tap = (cmd_byte & QLN_CMD_TAP_FLAG) ? 1 : 0;
    const int hlen = cmd == QLN_CMD_DATA_ACK ? ACK_HDR_LEN : DATA_HDR_LEN;
    if (len < hlen) return drop(DROP_BAD_COMMAND);
    DATA_PKT hdr;
    memcpy(&hdr, buf, sizeof(hdr));
    DATA_ACK ack;
    if (cmd == QLN_CMD_DATA_ACK) memcpy(&ack, buf, sizeof(ack));
    uint8_t *payload = buf + hlen;
    int plen = len - hlen;

    int n_link = -1;
    int slot = Find_Client_By_IP(info, &n_link, ct);
    if (slot < 0 || slot >= MAX_CLIENTS) return drop(DROP_UNKNOWN_CLIENT);
    QLN_CLIENT *c = qln_clients[slot];
    if (c == nullptr) return drop(DROP_UNKNOWN_CLIENT);
    if (c->user_id < 0 || c->ecc_authorized == 0) return drop(DROP_NOT_ADMITTED);
    if (n_link < 0 || n_link >= MAX_LINKS) return drop(DROP_BAD_LINK);

    QLN_LINK &link = c->links[n_link];
    link.rx_packets++;
    link.rx_bytes += (uint64_t)total_len;
    QLN_CONNECTION *conn;
    if (info->ip_proto == 6) {
        conn = &link.conn_tcp;
    } else if (info->ip_proto == 17) {
        conn = &link.conn_udp;
    } else {
        return drop(DROP_NOT_TRANSPORT);
    }

    // Nothing authenticates a data packet, so one forged on the client's own
    // 5-tuple can carry any numbers, and its effects must not outlast it: a
    // thread number that does not exist drops the packet; a byte position
    // further than LOSS_GAP_COUNTED from the connection's count leaves the
    // count (and the loss told to the client) alone, so the client's next
    // packet finds it where its own packets left it (a genuine jump is taken
    // up by its next ping, which resets the count); an acknowledgement moves
    // nothing unless it confirms bytes that were sent and not yet confirmed;
    // a send time after the arrival counts as the arrival.
    if (hdr.thread_id >= MAX_SORT_THREADS && hdr.thread_id != INVALID_THREAD_ID) return drop(DROP_BAD_COMMAND);
    if (info->ip_proto == 6) link.tcp_did = info->sid;
    if (Connection_On_Path(&link, conn, link_index, info)) conn->ts_last_path_recv = ct;

    uint64_t got = apply_bits_24(hdr.sq_bytes, conn->remote_bytes_recv);

    // The client's send time, then in the server's clock.
    conn->ts_last_remote_ping = apply_bits_16(hdr.ts_local, conn->ts_last_remote_ping >> 10) << 10;
    uint64_t sent_time = conn->ts_last_remote_ping - (uint64_t)c->ts_offset;
    // The clock offset is an estimate (and our clock moves in coarse ticks):
    // a sending time after the arrival is taken as the arrival.  Otherwise the
    // reordering buffer would hold even the next packet in order until that
    // time has come, and the one-way delay would wrap (a forged stamp, or the
    // client's own widened against one, would hold its whole thread so).
    if (sent_time > ct) sent_time = ct;
    conn->delay = ct - sent_time;
    conn->ts_last_delay = ct;

    // Sequenced and unsequenced packets count in separate global spaces.
    uint64_t &ref = hdr.thread_id != INVALID_THREAD_ID ? c->remote_sq_raid : c->remote_sq_not_raid;
    uint64_t gs = apply_bits_16(hdr.sq_raid, ref);
    ref = gs;

    uint64_t expected = conn->remote_bytes_recv;
    if (expected == 0 || Loss_Bounded(expected, got) == got) {
        Update_Bytes_Recv(conn, got, total_len);
        Count_Byte_Gap(&link, expected, Loss_Bounded(expected, got), total_len);
    } else {
        Count_Byte_Gap(&link, expected, expected, total_len);  // its bytes count as received, nothing more
    }

    if (cmd == QLN_CMD_DATA_ACK) {
        // An acknowledgement counts only for bytes we sent and the client had
        // not yet confirmed; an older or impossible one tells nothing.
        const uint64_t prev_acked = conn->local_bytes_recv;
        uint64_t acked = apply_bits_32(ack.sq_remote, conn->local_bytes_sent);
        if (acked <= conn->local_bytes_sent && acked >= prev_acked) {
            Get_Loss_Rate(&ack.remote_drops_float, link.use_download_var, &link.upload_drops, &link.upload_real_speed);
            conn->local_bytes_recv = acked;
            const int rtt = conn->take_round_trip(prev_acked, ct);
            Sched_Link_Acked(&c->sched[n_link], &link, acked - prev_acked, rtt ? conn->ping_time : 0, ct);
        }
    }

    if (plen <= 0) return;  // a pure acknowledgement
    conn->need_send_ack = 1;

    // The duplicate table is large and its slot is known now: let it come
    // into the cache while the parity store copies the payload.
    // The store fingerprints a data packet for the duplicate check as it
    // copies it, which spares the check its own pass over the payload.
    if (cmd != QLN_CMD_DATA_RAID) Prefetch_DUP(&c->dup_check, gs);
    uint32_t dup_hash = 0;
    int hashed = 0;
    if (hdr.thread_id != INVALID_THREAD_ID)
        hashed = c->raid.Add(payload, plen, gs, cmd_byte, hdr.ts_local, hdr.thread_id, hdr.sq_thread, ct,
                             cmd == QLN_CMD_DATA_RAID ? nullptr : &dup_hash);
    if (cmd == QLN_CMD_DATA_RAID) return;  // parity is only for the store

    if (!(hashed ? Check_DUP_Hash(&c->dup_check, dup_hash, gs, ct) : Check_DUP(&c->dup_check, payload, plen, gs, ct)))
        return drop(DROP_DUPLICATE);

    // A TAP client with a VLAN gets its tag here, after the parity store and
    // the duplicate check have seen the frame as the client sent it: the
    // client's parity covers untagged frames, and a frame rebuilt from it must
    // be recognised as the same packet (the rebuilt frame is tagged likewise).
    // The frame grows into the tunnel header in front of it, read above.
    if (is_tap && c->vlan_id > 0)
        Tag_Client_Frame(&payload, &plen, c->vlan_id, info->vlan_b <= 0, info->vlan_a > 0 ? ETH_P_8021AD : ETH_P_8021Q);

    // An IP payload is not dissected when no route is learnt from it (the
    // default): it then reads as all zero, from a record that is never
    // written, which spares clearing one for every packet.
    static const IP_ETH_INFO undissected;
    static thread_local IP_ETH_INFO dissected;
    const IP_ETH_INFO &e = is_tap || !DISABLE_AUTO_ROUTE ? dissected : undissected;
    if (is_tap) {
        dissected.clear();
        process_eth_pkt(payload, plen, &dissected, 0);
        if (e.src != 0 && e.src != MAC_VALUE_BROADCAST &&
            (e.eth_proto == ETH_P_ARP || (e.eth_proto == ETH_P_IP && e.dst == MAC_VALUE_BROADCAST) || e.ip_proto == 1 ||
             TRACK_MAC)) {
            Add_ARP(e.src, c->client_id);
            if (e.eth_proto == ETH_P_ARP) Add_ARP((uint64_t)e.src_addr + ARP_IP_KEY_BIT, c->client_id);
        }
    } else if (!DISABLE_AUTO_ROUTE) {
        dissected.clear();
        process_ip_pkt(payload, plen, &dissected, 0);
        if (e.src_addr != 0) Add_IP_Route(e.src_addr, slot, ct);
    }

    uint32_t h = e.src_addr ^ e.dst_addr ^ e.src_port ^ e.dst_port;
    unsigned int hash = rnd16[(h & 0xFFFF) ^ (h >> 16)];
    if (e.ip_proto == 6 || e.ip_proto == 17) c->sessions.Update_Session(hash, 0, plen);

    if (DNS_STAT_FNAME[0]) data_recv_calls.count_ip(e.dst_addr, plen, 'A', 'T', ct);

    if (ENABLE_PEER_TO_PEER) {
        int for_server = is_tap ? e.dst == TAP_HW_ADDR : e.dst_addr == main_tun_addr;
        IP_ETH_INFO info_copy = e;  // the dispatch's own to change
        if (!for_server && Process_Packet(payload, plen, &info_copy, slot) != 0) return;
    }

    if (hdr.thread_id == INVALID_THREAD_ID)
        write_tap(is_tap ? tap_fd : tun_fd, payload, plen);
    else
        c->write_tap_sort(payload, plen, hdr.thread_id, hdr.sq_thread, sent_time, is_tap, e.ip_proto, link_index, gs,
                          ct);
}

void Process_Link_Data(int link_index, IP_ETH_INFO *info, uint8_t *buf, int len, int total_len) {
    if (len < 1 || buf == nullptr) return drop(DROP_BAD_COMMAND);
    int c = buf[0] & QLN_CMD_MASK;
    if (((c == QLN_CMD_DATA || c == QLN_CMD_DATA_RAID) && len >= QLN_MIN_LEN_DATA) ||
        (c == QLN_CMD_DATA_ACK && len >= QLN_MIN_LEN_ACK))
        Process_CMD_Data(link_index, info, buf, len, total_len);
    else if ((c == QLN_CMD_PING || c == QLN_CMD_PING_TEST) && len >= QLN_MIN_LEN_PING)
        Process_Ping(link_index, info, buf, len, total_len);
    else if (c == QLN_CMD_PING_RESP && len >= QLN_MIN_LEN_PING)
        Process_Ping_Resp(link_index, info, buf, len, total_len);
    else
        drop(DROP_BAD_COMMAND);
}

void Process_Incoming_TCP(int link_index, IP_ETH_INFO *info, uint8_t *buf, int len, int total_len) {
    if (!info->syn) {
        Process_Link_Data(link_index, info, buf, len, total_len);
        return;
    }
    if (info->max_segm_len > 500) Set_Interface_MTU(info->max_segm_len - 19);
    if (info->ack) return drop(DROP_STRAY_SYN_ACK);
    // No state is kept for the handshake: the first ping binds the connection.
    Send_TCP_Pkt(&qln_links[link_index], TCP_FLAG_SYN | TCP_FLAG_ACK, info->dst_addr, info->dst_port, info->src_addr,
                 info->src_port, (uint32_t)rand(), info->sid + 1);
}

void Process_Incoming_UDP(int link_index, IP_ETH_INFO *info, uint8_t *buf, int len, int total_len) {
    Process_Link_Data(link_index, info, buf, len, total_len);
}

void Process_Incoming_Data(int link_index, IP_ETH_INFO *info, uint8_t *buf, int len, int total_len) {
    if (info == nullptr || link_index < 0 || link_index >= MAX_LINKS) return drop(DROP_BAD_LINK);
    main_lock();
    if (info->ip_proto == 6)
        Process_Incoming_TCP(link_index, info, buf, len, total_len);
    else if (info->ip_proto == 17)
        Process_Incoming_UDP(link_index, info, buf, len, total_len);
    else
        drop(DROP_NOT_TRANSPORT);
    main_unlock();
}

void Send_Ack(QLN_LINK *link, int proto) {
    if (!Link_Can_Send(link)) return;
    if (proto != 6 && proto != 17) return;
    QLN_CONNECTION *conn = Link_Connection(link, proto);
    uint8_t frame[LINK_HEADROOM + TCP_HEADERS_LEN + ACK_HDR_LEN];
    uint8_t *ip = frame + LINK_HEADROOM;
    int hdr = proto == 6 ? Fill_TCP_Header(link, ip, 0, 0) : Fill_UDP_Header(link, ip, 0);
    if (conn->current_remote_address == 0) return;  // need_send_ack stays set

    DATA_ACK a;
    memset(&a, 0, sizeof(a));
    a.data.cmd = QLN_CMD_DATA_ACK;
    a.data.sq_bytes = (uint32_t)(conn->local_bytes_sent & 0xFFFFFF);
    conn->ts_last_ack_sent = microtime();
    a.data.ts_local = (uint16_t)(conn->ts_last_ack_sent >> 10);
    a.data.sq_thread = 0;
    a.data.sq_raid = 0;
    a.data.thread_id = INVALID_THREAD_ID;
    a.sq_remote = (uint32_t)conn->remote_bytes_recv;
    Put_Loss_Rate(&a.remote_drops_float, link->use_download_var, link->download_drops, link->download_speed, 1);
    memcpy(ip + hdr, &a, sizeof(a));

    int n = proto == 6 ? Fill_TCP_Header(link, ip, ACK_HDR_LEN, TCP_FLAG_PSH | TCP_FLAG_ACK)
                       : Fill_UDP_Header(link, ip, ACK_HDR_LEN);
    conn->need_send_ack = 0;
    conn->local_bytes_sent += n;
    link->upload_speed += n;
    link->upload_requested_speed += n;
    link->write(frame, LINK_HEADROOM + n);
}
