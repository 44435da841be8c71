// Status documents to records, records to aligned tables.
#include "ctl_format.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

namespace {

// The format must consume exactly one double. The result is cut at 63 characters by the buffer, so
// a huge value comes out shortened rather than overrunning.
std::string fmt(const char *f, double v) {
    char b[64];
    snprintf(b, sizeof(b), f, v);
    return b;
}

// The result starts at 0 and stays 0 whenever Json_Number stores nothing, so callers can't tell a
// member without a number from a real zero.
double num(const JSON_VALUE &o, const char *name) {
    double v = 0;
    Json_Number(Json_Member(o, name), &v);
    return v;
}

// If t is null or not an object, none of the outputs is written and the caller's initial values
// stand. The flag is set to true here but never cleared, so it has to start out false.
void read_transport(const JSON_VALUE *t, bool *has, int *state, std::string *ip, double *ping) {
    if (!t || t->kind != JSON_OBJECT) return;
    *has = true;
    *state = (int)num(*t, "state");
    *ip = Json_Text(Json_Member(*t, "ip"));
    *ping = num(*t, "ping");
}

// 16 hexadecimal digits of a protocol version, shown without the leading
// zeros of the upper half ("0000000000010027" -> "00010027").
std::string short_version(const std::string &v) {
    // Both conditions matter: a string of another length, or one with a nonzero upper half, is
    // returned whole, so no significant digit is hidden.
    if (v.size() == 16 && v.compare(0, 8, "00000000") == 0) return v.substr(8);
    return v;
}

// Round trips of a client's established connections as "min" or "min/max" in ms.
std::string rtt_range(const CTL_CLIENT &c) {
    // The infinities are starting points that the first ping replaces on both sides. If no link
    // has a transport they stay crossed, and the lo > hi test below turns that into "-".
    double lo = INFINITY, hi = -INFINITY;
    for (const CTL_LINK &l : c.links) {
        if (l.has_udp) lo = fmin(lo, l.udp_ping), hi = fmax(hi, l.udp_ping);
        if (l.has_tcp) lo = fmin(lo, l.tcp_ping), hi = fmax(hi, l.tcp_ping);
    }
    if (lo > hi) return "-";
    // The formatted texts are compared, not the numbers, so pings that differ below the shown
    // precision collapse into one: 12341 and 12344 us both print as "12.34" instead of
    // "12.34/12.34".
    if (Ctl_Ms(lo) == Ctl_Ms(hi)) return Ctl_Ms(lo);
    return Ctl_Ms(lo) + "/" + Ctl_Ms(hi);
}

// ecc is decisive: with any value other than 1 the client is "unproven", even if user_id is 0 or
// more. A negative user_id means no user.
std::string state_text(const CTL_CLIENT &c) {
    if (c.ecc == 1 && c.user_id >= 0) return "admitted";
    if (c.ecc == 1) return "no-user";
    return "unproven";
}

// Units of the info document's members that are not plain counts.
struct UNIT_OF {
    const char *name, *unit;
};
// These are labels only; no value is converted by them. Names must match the document's member
// names exactly, and similar names may differ in unit: RELOAD_CONFIG_INTERVAL is in s,
// RELOAD_CUSTOMERS_INTERVAL in us.
const UNIT_OF INFO_UNITS[] = {
    {"DHCP_EXPIRE_TIME", "s"},
    {"DNS_EXPIRE_TIME", "s"},
    {"ACTIVE_UPLOAD_START", "B/s"},
    {"ACTIVE_UPLOAD_STOP", "B/s"},
    {"MAX_MULTI_SPEED", "B/s"},
    {"PREFERRED_SPEED", "B/s"},
    {"SWITCH_MODE_SPEED", "B/s"},
    {"UPDATE_LINK_SPEED_FALL_TIME", "s"},
    {"UPDATE_LINK_SPEED_RISE_TIME", "s"},
    {"CONTROL_SLEEP_INTERVAL", "us"},
    {"ARP_EXPIRE_TIME", "s"},
    {"ARP_RENEW_TIME", "s"},
    {"ARP_TIMEOUT", "s"},
    {"DEFAULT_TCP_MSS_LEN", "B"},
    {"DEFAULT_TCP_WINDOW_SIZE", "B"},
    {"DNS_STAT_INTERVAL", "s"},
    {"INTERFACE_MTU", "B"},
    {"IP_FRAGMENTS_EXPIRE", "us"},
    {"MAX_SHORT_PKT_LEN", "B"},
    {"MAX_TCP_MSS", "B"},
    {"NAT_EXPIRE_DEFAULT", "s"},
    {"NAT_EXPIRE_ICMP", "s"},
    {"NAT_EXPIRE_TCP", "s"},
    {"NAT_EXPIRE_TCP_SYN", "s"},
    {"NAT_EXPIRE_UDP", "s"},
    {"RELOAD_CONFIG_INTERVAL", "s"},
    {"WATCHDOG_TIMER", "s"},
    {"TAP_USED_TIME", "us"},
    {"PIPE_USED_TIME", "us"},
    {"PACKETS_MANDATORY_DELAY", "us"},
    {"ACK_INTERVAL", "us"},
    {"ACK_INTERVAL_FAST", "us"},
    {"ALLOWED_DELAY_SPREAD_TCP", "us"},
    {"ALLOWED_DELAY_SPREAD_UDP", "us"},
    {"BLOCK_RETRY_DELAY", "us"},
    {"DUP_CHECK_TIMEOUT", "us"},
    {"FLUSH_SORT_ADD_TIME_TCP", "us"},
    {"FLUSH_SORT_ADD_TIME_UDP", "us"},
    {"FLUSH_SORT_DELAY_MAX", "us"},
    {"FLUSH_SORT_DELAY_MIN", "us"},
    {"PING_ICMP_INTERVAL", "us"},
    {"PING_TCP_INTERVAL", "us"},
    {"PING_TIMEOUT", "us"},
    {"PING_UDP_INTERVAL", "us"},
    {"RAID_FLUSH_TIMEOUT", "us"},
    {"RELOAD_CUSTOMERS_INTERVAL", "us"},
    {"SESSION_SWITCH_INTERVAL", "us"},
    {"STAT_INFO_INTERVAL", "us"},
    {"TCP_DELAY_DEVIATION", "us"},
    {"TCP_RECONNECT_RETRY_INTERVAL", "us"},
    {"TCP_SYN_RETRY_INTERVAL", "us"},
    {"TIME_CORRECTION_INTERVAL", "us"},
    {"TIME_CORRECTION_TIMEOUT", "us"},
    {"LAST_CUSTOMER_TRAFFIC", "s"},
};

// A linear search where the first match wins. An unlisted name gives an empty unit, which leaves
// the cell blank. The returned pointer refers to a string literal, so it stays valid.
const char *unit_of(const std::string &name) {
    for (const UNIT_OF &u : INFO_UNITS)
        if (name == u.name) return u.unit;
    return "";
}

}  // namespace

// Bytes to bits, then decimal mega: 1250000 B/s gives "10.00".
std::string Ctl_Mbit(double bytes_per_s) { return fmt("%.2f", bytes_per_s * 8 / 1e6); }
// Decimal kilo with one decimal: 1250 B/s gives "10.0".
std::string Ctl_Kbit(double bytes_per_s) { return fmt("%.1f", bytes_per_s * 8 / 1e3); }
// Input is in microseconds: 12340 gives "12.34".
std::string Ctl_Ms(double us) { return fmt("%.2f", us / 1000); }

// Clients are appended to out, which is not cleared first. On failure err is set and 0 returned,
// but the clients read before the bad entry remain in out. An empty array is a success that adds
// nothing.
int Ctl_Read_Clients(const JSON_VALUE &doc, const std::string &server, std::vector<CTL_CLIENT> *out, std::string *err) {
    if (doc.kind != JSON_ARRAY) {
        *err = "the list document is not an array";
        return 0;
    }
    for (const JSON_VALUE &o : doc.items) {
        // The kind is tested first, so members are looked up on objects only. An empty client_id
        // counts as missing and ends the whole read.
        if (o.kind != JSON_OBJECT || Json_Text(Json_Member(o, "client_id")).empty()) {
            *err = "a list entry has no client_id";
            return 0;
        }
        CTL_CLIENT c;
        c.server = server;
        c.n = (int)num(o, "n");
        c.client_id = Json_Text(Json_Member(o, "client_id"));
        c.version = Json_Text(Json_Member(o, "version"));
        c.ip = Json_Text(Json_Member(o, "ip"));
        c.user_id = (int)num(o, "user_id");
        c.ecc = (int)num(o, "ecc");
        c.upload = num(o, "upload");
        c.last_time = num(o, "last_time");
        // The links array is optional. has_links keeps "no array given" apart from "an empty
        // array": the list shows "-" for the first and 0 links for the second.
        const JSON_VALUE *links = Json_Member(o, "links");
        if (links && links->kind == JSON_ARRAY) {
            c.has_links = true;
            for (const JSON_VALUE &lo : links->items) {
                // Unlike a bad client entry, a bad link entry is skipped and the rest are still
                // read.
                if (lo.kind != JSON_OBJECT) continue;
                CTL_LINK l;
                l.local_ip = Json_Text(Json_Member(lo, "local_ip"));
                l.up_drops = num(lo, "up_drops");
                l.up_real = num(lo, "up_real");
                l.up_lim = num(lo, "up_lim");
                l.down_drops = num(lo, "down_drops");
                l.down_real = num(lo, "down_real");
                l.down_lim = num(lo, "down_lim");
                read_transport(Json_Member(lo, "udp"), &l.has_udp, &l.udp_state, &l.udp_ip, &l.udp_ping);
                read_transport(Json_Member(lo, "tcp"), &l.has_tcp, &l.tcp_state, &l.tcp_ip, &l.tcp_ping);
                c.links.push_back(l);
            }
        }
        out->push_back(c);
    }
    return 1;
}

// Widths are byte counts taken from the heading and all rows, so a column is as wide as its
// longest cell. A row shorter than the heading is filled with blanks; cells beyond the heading's
// columns are dropped.
std::string Ctl_Table(const std::vector<std::string> &head, const std::vector<std::vector<std::string>> &rows,
                      const std::vector<bool> &right_align) {
    size_t ncol = head.size();
    std::vector<size_t> width(ncol);
    for (size_t i = 0; i < ncol; i++) width[i] = head[i].size();
    // This pass must finish before any line is built: the padding is width minus cell size, an
    // unsigned subtraction that would wrap if a cell were wider than its column.
    for (const auto &r : rows)
        for (size_t i = 0; i < ncol && i < r.size(); i++) width[i] = std::max(width[i], r[i].size());
    std::string out;
    auto line = [&](const std::vector<std::string> &cells) {
        std::string l;
        for (size_t i = 0; i < ncol; i++) {
            const std::string cell = i < cells.size() ? cells[i] : std::string();
            std::string pad(width[i] - cell.size(), ' ');
            if (i) l += "  ";
            // Columns past the end of right_align are left-aligned.
            bool right = i < right_align.size() && right_align[i];
            l += right ? pad + cell : cell + pad;
        }
        while (!l.empty() && l.back() == ' ') l.pop_back();
        out += l + "\n";
    };
    line(head);
    for (const auto &r : rows) line(r);
    return out;
}

std::string Ctl_Format_List(const std::vector<CTL_CLIENT> &clients, bool with_server) {
    std::vector<std::string> head = {"ID",     "ADDRESS",        "VERSION",        "STATE",
                                     "USER",   "LINKS UP",       "RX Mbit/s",      "TX Mbit/s",
                                     "RTT ms", "RX DROP kbit/s", "TX DROP kbit/s", "IDLE s"};
    // One flag per heading, in the same order; the cells pushed for each client below must follow
    // that order too.
    std::vector<bool> right = {false, false, false, false, true, true, true, true, true, true, true, true};
    if (with_server) {
        // The server column goes in front of the headings, the flags and each row alike, otherwise
        // the cells would shift against their headings.
        head.insert(head.begin(), "SERVER");
        right.insert(right.begin(), false);
    }
    std::vector<std::vector<std::string>> rows;
    for (const CTL_CLIENT &c : clients) {
        std::vector<std::string> r;
        if (with_server) r.push_back(c.server);
        r.push_back(c.client_id);
        r.push_back(c.ip);
        r.push_back(short_version(c.version));
        r.push_back(state_text(c));
        r.push_back(c.user_id >= 0 ? std::to_string(c.user_id) : "-");
        if (c.has_links) {
            double rx = 0, tx = 0, rx_drop = 0, tx_drop = 0;
            for (const CTL_LINK &l : c.links) {
                // RX is the sum of the down figures and TX that of the up figures. Two links with
                // down_real 1250000 show as 20.00 Mbit/s.
                rx += l.down_real, tx += l.up_real;
                rx_drop += l.down_drops, tx_drop += l.up_drops;
            }
            r.push_back(std::to_string(c.links.size()));
            r.push_back(Ctl_Mbit(rx));
            r.push_back(Ctl_Mbit(tx));
            r.push_back(rtt_range(c));
            r.push_back(Ctl_Kbit(rx_drop));
            r.push_back(Ctl_Kbit(tx_drop));
        } else {
            // Six dashes stand for the six cells pushed in the branch above; the counts must agree
            // or IDLE lands in the wrong column.
            for (int i = 0; i < 6; i++) r.push_back("-");
        }
        // Microseconds to seconds: 2500000 gives "2.5".
        r.push_back(fmt("%.1f", c.last_time / 1e6));
        rows.push_back(r);
    }
    return Ctl_Table(head, rows, right);
}

std::string Ctl_Format_Show(const CTL_CLIENT &c) {
    std::vector<std::vector<std::string>> fields = {
        {"client", c.client_id},
        {"server", c.server + " (slot " + std::to_string(c.n) + ")"},
        {"address", c.ip},
        {"version", short_version(c.version)},
        {"state", state_text(c)},
        {"user", c.user_id >= 0 ? std::to_string(c.user_id) : "-"},
        {"upload", Ctl_Mbit(c.upload) + " Mbit/s"},
        {"idle", fmt("%.1f", c.last_time / 1e6) + " s"},
    };
    std::string out;
    size_t w = 0;
    for (const auto &f : fields) w = std::max(w, f[0].size());
    // Values start two blanks after the longest label. With "address" at 7 characters, "user" gets
    // 7 - 4 + 2 = 5 blanks.
    for (const auto &f : fields) out += f[0] + std::string(w - f[0].size() + 2, ' ') + f[1] + "\n";
    if (!c.has_links) return out;
    out += "\n";
    // The document lists established links only, without their slot
    // numbers: the server's local address names each link.
    std::vector<std::string> head = {"LOCAL",           "UDP REMOTE",     "UDP RTT ms",      "TCP REMOTE",
                                     "TCP RTT ms",      "RX Mbit/s",      "RX LIMIT Mbit/s", "TX Mbit/s",
                                     "TX LIMIT Mbit/s", "RX DROP kbit/s", "TX DROP kbit/s"};
    std::vector<bool> right = {false, false, true, false, true, true, true, true, true, true, true};
    std::vector<std::vector<std::string>> rows;
    for (const CTL_LINK &l : c.links) {
        // A missing transport shows dashes, so its unset ping is not mistaken for a round trip of
        // 0.
        rows.push_back({l.local_ip, l.has_udp ? l.udp_ip : "-", l.has_udp ? Ctl_Ms(l.udp_ping) : "-",
                        l.has_tcp ? l.tcp_ip : "-", l.has_tcp ? Ctl_Ms(l.tcp_ping) : "-", Ctl_Mbit(l.down_real),
                        Ctl_Mbit(l.down_lim), Ctl_Mbit(l.up_real), Ctl_Mbit(l.up_lim), Ctl_Kbit(l.down_drops),
                        Ctl_Kbit(l.up_drops)});
    }
    if (rows.empty()) return out + "no established link\n";
    return out + Ctl_Table(head, rows, right);
}

// Returns 0 and leaves out untouched if the document is not an object; otherwise out is replaced,
// not appended to.
int Ctl_Format_Info(const JSON_VALUE &doc, std::string *out) {
    if (doc.kind != JSON_OBJECT) return 0;
    std::vector<std::vector<std::string>> rows;
    for (const auto &m : doc.members) {
        // Numbers are shown by their stored text, without a trip through double and its rounding.
        // Other kinds show "?", so the member still gets a row.
        std::string v = m.second.kind == JSON_STRING || m.second.kind == JSON_NUMBER ? m.second.text : "?";
        rows.push_back({m.first, v, unit_of(m.first)});
    }
    *out = Ctl_Table({"NAME", "VALUE", "UNIT"}, rows, {false, true, false});
    return 1;
}
