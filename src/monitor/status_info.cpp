// The info document and the help text.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "bonding/sort_packets.h"
#include "config/settings.h"
#include "monitor/status_docs.h"
#include "packet/ip_fragments.h"
#include "packet/transport.h"
#include "runtime/definitions.h"
#include "runtime/functions.h"
#include "runtime/globals.h"
#include "tunnel/server.h"

// Every append goes through here, and the writer must enter with buf[len] equal to 0 and len below
// HTTP_BODY_SIZE. Both still hold on return, whether the text was appended or refused, so callers
// may ignore the result and keep appending.
int doc_put(DOC_WRITER *w, const char *format, ...) {
    int room = HTTP_BODY_SIZE - w->len;
    // room counts the final zero byte as well, so a room of 1 means the text already fills the
    // buffer: at len 64999 only the zero at index 64999 is left.
    if (room <= 1) return 0;
    va_list ap;
    va_start(ap, format);
    // vsnprintf writes at most room - 1 characters plus the zero, yet returns the length the whole
    // text would have had. That is how truncation is detected: with len 64990 room is 10, so a
    // 9-character text fits (n = 9) and a 10-character one is refused (n = 10).
    int n = vsnprintf(w->buf + w->len, room, format, ap);
    // Done before the result is tested, so the early return below also leaves ap properly ended.
    va_end(ap);
    if (n < 0 || n >= room) {
        // vsnprintf has by now overwritten the old zero at buf[len] with the start of the cut
        // text. Putting the zero back ends the document where it ended before, and len has not
        // moved yet.
        w->buf[w->len] = 0;  // drop the partial entry
        return 0;
    }
    w->len += n;
    return 1;
}

// The buffer is made an empty string before the first append, since doc_put relies on a terminated
// text; the result is the length without the zero byte.
int Fill_HTTP_Help(char *buf) {
    DOC_WRITER w = {buf, 0};
    buf[0] = 0;
    doc_put(&w, "Valid commands are get?[info|list|list=xxxx]\n");
    return w.len;
}

// One member line each.  Every value is quoted, whatever its type; %lld shows
// an unsigned 64-bit value above 2^63 as negative, as tools reading it expect.
static void mem_d(DOC_WRITER *w, const char *name, int v) { doc_put(w, "\"%s\":\"%d\",\n", name, v); }
// Hexadecimal padded with zeros to eight digits, without a 0x prefix: 0x10203 is written as
// "00010203".
static void mem_x(DOC_WRITER *w, const char *name, unsigned v) { doc_put(w, "\"%s\":\"%08x\",\n", name, v); }
// %f gives six decimals, so 0.5 is written as "0.500000" and smaller fractions are rounded away.
static void mem_f(DOC_WRITER *w, const char *name, float v) { doc_put(w, "\"%s\":\"%f\",\n", name, (double)v); }
static void mem_lld(DOC_WRITER *w, const char *name, unsigned long long v) {
    // The cast matches the argument to %lld, which the format check on doc_put expects; the
    // largest unsigned value is written as "-1".
    doc_put(w, "\"%s\":\"%lld\",\n", name, (long long)v);
}
static void mem_s(DOC_WRITER *w, const char *name, const char *v) { doc_put(w, "\"%s\":\"%s\",\n", name, v); }

// Read without a lock, each value at the moment it is written: a concurrent
// change may show some members from before it and some from after.
int Fill_HTTP_Info(char *buf) {
    // The results of the appends below are not checked. A member that does not fit is missing as a
    // whole line, and a shorter one after it may still get in, so the text keeps whole members at
    // any length.
    DOC_WRITER w = {buf, 0};
    buf[0] = 0;
    doc_put(&w, "{\n");

    // The call order from here on is the member order of the document. The quoted name is separate
    // from the variable, so renaming a variable must leave the string as it is.
    mem_d(&w, "DHCP_EXPIRE_TIME", DHCP_EXPIRE_TIME);
    mem_d(&w, "DNS_EXPIRE_TIME", DNS_EXPIRE_TIME);
    mem_d(&w, "MAX_LINKS", MAX_LINKS);
    mem_d(&w, "MAX_TUN", MAX_TUN);
    mem_x(&w, "PROTOCOL_VERSION_CURR", PROTOCOL_VERSION_CURR);
    mem_x(&w, "PROTOCOL_VERSION_MAX", PROTOCOL_VERSION_MAX);
    mem_x(&w, "PROTOCOL_VERSION_MIN", PROTOCOL_VERSION_MIN);
    mem_d(&w, "RAID_NUMBER", RAID_NUMBER);
    mem_x(&w, "QLN_PROTOCOL_VERSION_MIN", QLN_PROTOCOL_VERSION_MIN);
    mem_s(&w, "SOFT_VERSION", SOFT_VERSION);

    mem_s(&w, "DEBUG_FNAME", DEBUG_FNAME);
    mem_s(&w, "nat_interface", nat_interface);
    mem_s(&w, "tap_interface", tap_interface);
    mem_s(&w, "tun_interface", tun_interface);

    mem_f(&w, "FLUSH_SORT_ADD_K", FLUSH_SORT_ADD_K);
    mem_f(&w, "ACTIVE_UPLOAD_START", ACTIVE_UPLOAD_START);
    mem_f(&w, "ACTIVE_UPLOAD_STOP", ACTIVE_UPLOAD_STOP);
    mem_f(&w, "ALLOWED_DROP_RATIO", ALLOWED_DROP_RATIO);
    mem_f(&w, "DROP_RATIO_THRESHOLD_OFF", DROP_RATIO_THRESHOLD_OFF);
    mem_f(&w, "DROP_RATIO_THRESHOLD", DROP_RATIO_THRESHOLD);
    mem_f(&w, "DROP_SPEED_DECREASE", DROP_SPEED_DECREASE);
    mem_f(&w, "DROP_SPEED_INCREASE", DROP_SPEED_INCREASE);
    mem_f(&w, "DROPS_FADE", DROPS_FADE);
    mem_f(&w, "DROPS_SINGLE_DECREASE", DROPS_SINGLE_DECREASE);
    mem_f(&w, "GAP_DIVIDER", GAP_DIVIDER);
    mem_f(&w, "LINK_MEASURE_DROPS_LIMIT", LINK_MEASURE_DROPS_LIMIT);
    mem_f(&w, "MAX_MULTI_SPEED", MAX_MULTI_SPEED);
    mem_f(&w, "PREFERRED_RATIO", PREFERRED_RATIO);
    // An integer among the floats: it is written without decimals, and its place in the sequence
    // is part of the layout.
    mem_d(&w, "PREFERRED_SPEED", PREFERRED_SPEED);
    mem_f(&w, "SESSION_DELIMITER", SESSION_DELIMITER);
    mem_f(&w, "SESSION_UNI_VALUE", SESSION_UNI_VALUE);
    mem_f(&w, "SWITCH_MODE_SPEED", SWITCH_MODE_SPEED);
    mem_f(&w, "SWITCH_MODE_THRESHOLD", SWITCH_MODE_THRESHOLD);
    mem_f(&w, "UPDATE_LINK_SPEED_FALL_TIME", UPDATE_LINK_SPEED_FALL_TIME);
    mem_f(&w, "UPDATE_LINK_SPEED_RISE_TIME", UPDATE_LINK_SPEED_RISE_TIME);

    mem_d(&w, "DISABLE_AUTO_ROUTE", DISABLE_AUTO_ROUTE);
    mem_d(&w, "CONTROL_SLEEP_INTERVAL", CONTROL_SLEEP_INTERVAL);
    mem_d(&w, "active_qln_server", active_qln_server);
    mem_d(&w, "AIO_MODE", AIO_MODE);
    mem_d(&w, "PIPE_MODE", PIPE_MODE);
    mem_d(&w, "ARP_EXPIRE_TIME", ARP_EXPIRE_TIME);
    mem_d(&w, "ARP_RENEW_TIME", ARP_RENEW_TIME);
    mem_d(&w, "ARP_TIMEOUT", ARP_TIMEOUT);
    mem_d(&w, "CHECK_CONN", CHECK_CONN);
    mem_d(&w, "COUNT_PIPE_BUF", COUNT_PIPE_BUF);
    mem_d(&w, "COUNT_ARP", COUNT_ARP);
    mem_d(&w, "COUNT_CLIENTS", COUNT_CLIENTS);
    mem_d(&w, "COUNT_IP_FRAGMENTS_DATA", COUNT_IP_FRAGMENTS_DATA);
    mem_d(&w, "COUNT_IP_FRAGMENTS", COUNT_IP_FRAGMENTS);
    mem_d(&w, "COUNT_QLN_LINKS", COUNT_QLN_LINKS);
    mem_d(&w, "COUNT_SORT_DATA_BUF", COUNT_SORT_DATA_BUF);
    mem_d(&w, "COUNT_SORT_DATA", COUNT_SORT_DATA);
    mem_d(&w, "COUNT_SORT_THREADS", COUNT_SORT_THREADS);
    mem_d(&w, "COUNT_SORT", COUNT_SORT);
    mem_d(&w, "DEFAULT_IP_TTL", DEFAULT_IP_TTL);
    mem_d(&w, "DEFAULT_TCP_MSS_LEN", DEFAULT_TCP_MSS_LEN);
    mem_d(&w, "DEFAULT_TCP_WINDOW_SCALE", DEFAULT_TCP_WINDOW_SCALE);
    mem_d(&w, "DEFAULT_TCP_WINDOW_SIZE", DEFAULT_TCP_WINDOW_SIZE);
    mem_d(&w, "DISABLE_MTU_CORRECTION", DISABLE_MTU_CORRECTION);
    mem_d(&w, "DISABLE_TCP_SEQ_INCREMENT", DISABLE_TCP_SEQ_INCREMENT);
    mem_d(&w, "DNS_STAT_INTERVAL", DNS_STAT_INTERVAL);
    mem_d(&w, "DROP_OUT_OF_ORDER_TCP", DROP_OUT_OF_ORDER_TCP);
    mem_d(&w, "DROP_OUT_OF_ORDER_UDP", DROP_OUT_OF_ORDER_UDP);
    mem_d(&w, "ENABLE_IP_BROADCAST", ENABLE_IP_BROADCAST);
    mem_d(&w, "ENABLE_PEER_TO_PEER", ENABLE_PEER_TO_PEER);
    mem_d(&w, "INTERFACE_MTU", INTERFACE_MTU);
    mem_d(&w, "IGNORE_DF", IGNORE_DF);
    // mem_d takes an int, so the value is shown unchanged only while it lies within int range.
    mem_d(&w, "IP_FRAGMENTS_EXPIRE", (int)IP_FRAGMENTS_EXPIRE);
    mem_d(&w, "MAX_ALLOWED_GAP", MAX_ALLOWED_GAP);
    mem_d(&w, "max_client_auth", max_client_auth);
    mem_d(&w, "MAX_SESSIONS_THRESHOLD", MAX_SESSIONS_THRESHOLD);
    mem_d(&w, "MAX_SHORT_PKT_LEN", MAX_SHORT_PKT_LEN);
    mem_d(&w, "MAX_SORT_PACKETS", MAX_SORT_PACKETS);
    // This name differs from the previous member's only in case, so a reader must compare member
    // names case-sensitively.
    mem_d(&w, "max_sort_packets", max_sort_packets);
    mem_d(&w, "MAX_TCP_MSS", MAX_TCP_MSS);
    mem_d(&w, "MIN_SESSIONS_THRESHOLD", MIN_SESSIONS_THRESHOLD);
    mem_d(&w, "MULTI_COUNT", MULTI_COUNT);
    mem_d(&w, "NAT_EXPIRE_DEFAULT", NAT_EXPIRE_DEFAULT);
    mem_d(&w, "NAT_EXPIRE_ICMP", NAT_EXPIRE_ICMP);
    mem_d(&w, "NAT_EXPIRE_TCP", NAT_EXPIRE_TCP);
    mem_d(&w, "NAT_EXPIRE_TCP_SYN", NAT_EXPIRE_TCP_SYN);
    mem_d(&w, "NAT_EXPIRE_UDP", NAT_EXPIRE_UDP);
    mem_d(&w, "PRINT_INFO", PRINT_INFO);
    mem_d(&w, "RELOAD_CONFIG_INTERVAL", RELOAD_CONFIG_INTERVAL);
    mem_d(&w, "RETRY_DO", RETRY_DO);
    mem_d(&w, "SERVERS_ROUND_ROBIN", SERVERS_ROUND_ROBIN);
    mem_d(&w, "SKIP_SORT_BLOCKS", SKIP_SORT_BLOCKS);
    mem_d(&w, "SPARE_SESSIONS", SPARE_SESSIONS);
    mem_d(&w, "SPLIT_TCP_SESSIONS", SPLIT_TCP_SESSIONS);
    mem_d(&w, "TRACK_MAC", TRACK_MAC);
    mem_d(&w, "USE_DHCP_DNS", USE_DHCP_DNS);
    mem_d(&w, "WATCHDOG_TIMER", WATCHDOG_TIMER);

    // The members from here on go through the 64-bit helper, so a value such as 5000000000 is
    // written in full, where mem_d would narrow it to int.
    mem_lld(&w, "TAP_USED_TIME", TAP_USED_TIME);
    mem_lld(&w, "PIPE_USED_TIME", PIPE_USED_TIME);
    mem_lld(&w, "PACKETS_MANDATORY_DELAY", PACKETS_MANDATORY_DELAY);
    mem_lld(&w, "ACK_INTERVAL", ACK_INTERVAL);
    mem_lld(&w, "ACK_INTERVAL_FAST", ACK_INTERVAL_FAST);
    mem_lld(&w, "ALLOWED_DELAY_SPREAD_TCP", ALLOWED_DELAY_SPREAD_TCP);
    mem_lld(&w, "ALLOWED_DELAY_SPREAD_UDP", ALLOWED_DELAY_SPREAD_UDP);
    mem_lld(&w, "BLOCK_RETRY_DELAY", BLOCK_RETRY_DELAY);
    mem_lld(&w, "DUP_CHECK_TIMEOUT", DUP_CHECK_TIMEOUT);
    mem_lld(&w, "FLUSH_SORT_ADD_TIME_TCP", FLUSH_SORT_ADD_TIME_TCP);
    mem_lld(&w, "FLUSH_SORT_ADD_TIME_UDP", FLUSH_SORT_ADD_TIME_UDP);
    mem_lld(&w, "FLUSH_SORT_DELAY_MAX", FLUSH_SORT_DELAY_MAX);
    mem_lld(&w, "FLUSH_SORT_DELAY_MIN", FLUSH_SORT_DELAY_MIN);
    mem_lld(&w, "PING_ICMP_INTERVAL", PING_ICMP_INTERVAL);
    mem_lld(&w, "PING_TCP_INTERVAL", PING_TCP_INTERVAL);
    mem_lld(&w, "PING_TIMEOUT", PING_TIMEOUT);
    mem_lld(&w, "PING_UDP_INTERVAL", PING_UDP_INTERVAL);
    mem_lld(&w, "RAID_FLUSH_TIMEOUT", RAID_FLUSH_TIMEOUT);
    mem_lld(&w, "RELOAD_CUSTOMERS_INTERVAL", RELOAD_CUSTOMERS_INTERVAL);
    mem_lld(&w, "SESSION_SWITCH_INTERVAL", SESSION_SWITCH_INTERVAL);
    mem_lld(&w, "STAT_INFO_INTERVAL", STAT_INFO_INTERVAL);
    mem_lld(&w, "TCP_DELAY_DEVIATION", TCP_DELAY_DEVIATION);
    mem_lld(&w, "TCP_RECONNECT_RETRY_INTERVAL", TCP_RECONNECT_RETRY_INTERVAL);
    mem_lld(&w, "TCP_SYN_RETRY_INTERVAL", TCP_SYN_RETRY_INTERVAL);
    mem_lld(&w, "TIME_CORRECTION_INTERVAL", TIME_CORRECTION_INTERVAL);
    mem_lld(&w, "TIME_CORRECTION_TIMEOUT", TIME_CORRECTION_TIMEOUT);
    // The one member computed here: the time elapsed since the stored value, in the unit of
    // sectime(). The subtraction is unsigned, so a stored value ahead of the clock wraps and comes
    // out negative through %lld: 100 - 103 is written as "-3".
    mem_lld(&w, "LAST_CUSTOMER_TRAFFIC", sectime() - (unsigned long long)LAST_CUSTOMER_TRAFFIC);

    // The last member's ",\n" becomes the closing "}\n" (same length, so it always fits).
    if (w.len >= 2 && buf[w.len - 2] == ',' && buf[w.len - 1] == '\n') {
        // A member line ending in "1",\n now ends in "1"}\n. The length and the final zero byte
        // stay as they were, so w.len needs no update.
        buf[w.len - 2] = '}';
        buf[w.len - 1] = '\n';
    } else {
        // Reached when no member was appended: the text then ends in "{\n", which has no comma to
        // replace, and the document becomes an empty object.
        doc_put(&w, "}\n");
    }
    return w.len;
}
