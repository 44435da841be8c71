// Link and server declarations: the per-link server tables, name servers and
// ICMP probe addresses, and the functions that fill them and the server link
// records from the words of the configuration's link and server lines.
#include "config/link_decl.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "config/settings.h"
#include "devices/qln_link.h"
#include "devices/qln_tun.h"

// Turns the words of link and server lines into link records and server tables. The tables hold
// one row per server and one column per link, so server s of link i is at s * MAX_LINKS + i.
// Set_Link fills a column and the matching record and then raises max_links; the setters that name
// a link find it through that count, so they work only after its link line. Set_Servers writes a
// whole row for all links, and whichever line comes later overwrites the earlier one.
uint32_t QLN_SERVERS_MAT[MAX_QLN_SERVERS * MAX_LINKS];
char QLN_DOMAINS_MAT[MAX_QLN_SERVERS * MAX_LINKS][MAX_DOMAIN_LEN];
// -1 stands for no port given. Each entry is written out because entries left out of the list
// would start as 0.
int QLN_PORTS_MAT[MAX_QLN_SERVERS * MAX_LINKS] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                                  -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                                  -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                                  -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
// Set_Link and Set_Link_Servers only raise this to the longest list seen, while Set_Servers sets
// it to its own count.
int max_qln_servers = 0;

// 8.8.8.8 and 8.8.4.4 in network byte order (Start_TUN sets them again before the first load).
uint32_t DNS_ADDRESSES_0[MAX_LINKS] = {0x08080808, 0x08080808, 0x08080808, 0x08080808,
                                       0x08080808, 0x08080808, 0x08080808, 0x08080808};
uint32_t DNS_ADDRESSES_1[MAX_LINKS] = {0x04040808, 0x04040808, 0x04040808, 0x04040808,
                                       0x04040808, 0x04040808, 0x04040808, 0x04040808};
// 1.1.1.1, 8.8.8.8, 8.8.4.4, then the end of the list.
uint32_t ICMP_SERVERS[8] = {0x01010101, 0x08080808, 0x04040808, 0, 0, 0, 0, 0};

static bool empty(const char *s) { return s == nullptr || s[0] == 0; }
static bool starts_with_digit(const char *s) { return s[0] >= '0' && s[0] <= '9'; }
// Copies src cut to size - 1 characters (null src: empty).
static void copy_cut(char *dst, size_t size, const char *src) {
    size_t n = 0;
    if (src)
        for (; n + 1 < size && src[n]; n++) dst[n] = src[n];
    dst[n] = 0;
}

// A decimal number of the digit run at *p, wrapped to int as the 32-bit
// reading of the configuration does; values beyond 64 bits saturate, which
// wraps to -1 and so makes the range invalid.
static int read_decimal(const char **p) {
    char *end;
    long long v = strtoll(*p, &end, 10);
    *p = end;
    // Keeps the low 32 bits: 4294967297 becomes 1.
    return (int)(uint32_t)(unsigned long long)v;
}

// All characters except digits become blanks and the first two numbers count. "5000:5010" gives
// 5000 and 5010; "5000" gives 5000 twice, as the missing second number is 0 and is raised to the
// first; an empty or null word gives 0 and 0.
void Parse_Values(const char *s, int *v1, int *v2) {
    char buf[100];
    copy_cut(buf, sizeof(buf), s);
    for (char *c = buf; *c; c++)
        if (*c < '0' || *c > '9') *c = ' ';
    int v[2] = {0, 0};
    const char *p = buf;
    for (int i = 0; i < 2; i++) {
        while (*p == ' ') p++;
        if (!*p) break;
        v[i] = read_decimal(&p);
    }
    *v1 = v[0];
    *v2 = v[1];
    if (*v2 < *v1) *v2 = *v1;
}

// Returns the number of entries read, at most 8. ports is written only for entries with a colon
// and domains only for names, so the caller must preset both, as SERVER_LIST does.
int Fill_Addresses(const char *str, uint32_t addrs[8], char domains[8][256], int ports[8]) {
    addrs[0] = 0;
    domains[0][0] = 0;
    char buf[500];
    copy_cut(buf, sizeof(buf), str);
    for (char *c = buf; *c; c++)
        if (*c == ',') *c = ' ';
    int n = 0;
    const char *p = buf;
    for (; n < 8; n++) {
        while (*p && (unsigned char)*p < 33) p++;
        if (!*p) break;
        char word[500];
        size_t w = 0;
        while (*p && (unsigned char)*p >= 33) {
            if (w < sizeof(word) - 1) word[w++] = *p;
            p++;
        }
        word[w] = 0;
        char *colon = strchr(word, ':');
        if (colon) {
            *colon = 0;
            ports[n] = atoi(colon + 1);
        }
        if (starts_with_digit(word)) {
            addrs[n] = inet_addr(word);
        } else {
            // Address 0 together with a name marks an entry whose address is not known here.
            addrs[n] = 0;
            copy_cut(domains[n], 256, word);
        }
    }
    if (n == 0) return 0;
    for (int i = n; i < 8; i++) {
        addrs[i] = addrs[n - 1];
        memcpy(domains[i], domains[n - 1], 256);
    }
    return n;
}

// The link named by index (first character a digit) or by device name; -1
// for an unknown name or an index outside the declared links.
static int find_link(const char *link) {
    if (empty(link)) return -1;
    // A leading digit always means an index, so a device whose name starts with a digit cannot be
    // found by that name.
    if (starts_with_digit(link)) {
        int i = atoi(link);
        return (i >= 0 && i < max_links) ? i : -1;
    }
    for (int i = 0; i < max_links; i++)
        if (strcmp(qln_links[i].tun_if_name, link) == 0) return i;
    return -1;
}

// A parsed server list with the presets Fill_Addresses needs: zero addresses, empty names and port
// -1.
struct SERVER_LIST {
    uint32_t addrs[8];
    char names[8][256];
    int ports[8];
    int n;
    explicit SERVER_LIST(const char *list) {
        memset(addrs, 0, sizeof(addrs));
        memset(names, 0, sizeof(names));
        for (int &p : ports) p = -1;
        n = Fill_Addresses(list, addrs, names, ports);
    }
};

// Returns 1 when the link was added and 0 when the table is full, the device index is outside the
// pool or a port range is invalid. The device must already be in tun_pool, because its type and
// MAC are copied from there.
int Set_Link(int tun_index, const char *local_addr, const char *tap_gw_addr, const char *local_ports,
             const char *remote_addr, const char *remote_ports, const char *proto, const char *priority,
             const char *tun_if_name) {
    const int L = max_links;
    if (L >= MAX_LINKS) return 0;
    if (tun_index < 0 || tun_index >= MAX_TUN) return 0;  // no device: nothing to bind the link to
    uint32_t s_addr = empty(local_addr) ? 0 : inet_addr(local_addr);
    int lo, hi, rlo, rhi;
    Parse_Values(local_ports, &lo, &hi);
    Parse_Values(remote_ports, &rlo, &rhi);
    SERVER_LIST sl(remote_addr);
    if (sl.n > max_qln_servers) max_qln_servers = sl.n;
    for (int s = 0; s < MAX_QLN_SERVERS; s++) {
        // A server without a port of its own takes the first port of the remote range: with
        // "5000:5010" it gets 5000.
        if (sl.ports[s] < 1) sl.ports[s] = rlo;
        QLN_PORTS_MAT[s * MAX_LINKS + L] = sl.ports[s];
        QLN_SERVERS_MAT[s * MAX_LINKS + L] = sl.addrs[s];
        memcpy(QLN_DOMAINS_MAT[s * MAX_LINKS + L], sl.names[s], MAX_DOMAIN_LEN);
    }
    // Catches numbers that read_decimal wrapped to a negative value: "4294967295" becomes -1.
    if (lo > hi || lo < 0 || rlo > rhi || rlo < 0) return 0;

    QLN_LINK &k = qln_links[L];
    k.tun = tun_index;
    k.tap_gw_addr = empty(tap_gw_addr) ? 0 : inet_addr(tap_gw_addr);
    k.gw_mac = 0;
    k.local_address = s_addr;
    k.remote_address = sl.addrs[0];
    k.local_port_min = lo;
    k.local_port_max = hi;
    // Since the loop above filled in rlo, the range is kept only when it starts at 0, as in
    // "0:5000"; otherwise both ends are the first server's port.
    if (sl.ports[0] > 0) {
        k.remote_port_min = k.remote_port_max = sl.ports[0];
    } else {
        k.remote_port_min = rlo;
        k.remote_port_max = rhi;
    }
    k.link_type = tun_pool[tun_index].link_type;
    k.tap_mac = tun_pool[tun_index].mac;
    copy_cut(k.tun_if_name, sizeof(k.tun_if_name), tun_if_name);

    // LINK_NOT_USED rules a transport out, and LINK_INACTIVE is the starting state of one in use.
    // Any word but tcp or udp, or none, leaves both in use.
    if (!empty(proto) && strcasecmp(proto, "tcp") == 0) {
        k.udp_state = LINK_NOT_USED;
        k.tcp_state = LINK_INACTIVE;
    } else if (!empty(proto) && strcasecmp(proto, "udp") == 0) {
        k.udp_state = LINK_INACTIVE;
        k.tcp_state = LINK_NOT_USED;
    } else {
        k.udp_state = LINK_INACTIVE;
        k.tcp_state = LINK_INACTIVE;
    }
    if (!empty(priority) && strcasecmp(priority, "preferred") == 0)
        k.priority = LINK_PRIORITY_PREFERRED;
    else if (!empty(priority) && strcasecmp(priority, "backup") == 0)
        k.priority = LINK_PRIORITY_BACKUP;
    else
        k.priority = LINK_PRIORITY_NORMAL;

    printf("link %d : (%d) %08x (%d/%d) %08x (%d/%d) %d/%d %d\n", L, tun_index, s_addr, lo, hi, k.remote_address,
           k.remote_port_min, k.remote_port_max, k.udp_state, k.tcp_state, k.priority);
    // Raised last, so find_link cannot return a record that is still being filled.
    max_links++;
    return 1;
}

void Set_Link_Servers(char *link, char *list) {
    int i = find_link(link);
    if (i < 0) return;
    SERVER_LIST sl(list);
    // An empty list leaves the link's servers as they were.
    if (sl.n <= 0) return;
    if (sl.n > max_qln_servers) max_qln_servers = sl.n;
    for (int s = 0; s < MAX_QLN_SERVERS; s++) {
        // Servers without a port keep the one already in the table, usually from the link line.
        if (sl.ports[s] > 0) QLN_PORTS_MAT[s * MAX_LINKS + i] = sl.ports[s];
        QLN_SERVERS_MAT[s * MAX_LINKS + i] = sl.addrs[s];
        memcpy(QLN_DOMAINS_MAT[s * MAX_LINKS + i], sl.names[s], MAX_DOMAIN_LEN);
    }
}

void Set_Link_NAT(char *link, char *value) {
    int i = find_link(link);
    if (i < 0) return;
    qln_links[i].nat_priority = empty(value) ? 0 : atoi(value);
}

void Set_Link_DNS(char *link, char *p1, char *p2) {
    int i = find_link(link);
    if (i < 0) return;
    // A single name server serves as both the first and the second.
    if (empty(p2)) p2 = p1;
    if (empty(p1)) return;
    DNS_ADDRESSES_0[i] = inet_addr(p1);
    DNS_ADDRESSES_1[i] = inet_addr(p2);
    // This switch is not per link: naming servers for one link turns it off for all.
    USE_DHCP_DNS = 0;
}

// words ends at the first null or empty entry, or after MAX_QLN_SERVERS words. Set_Link rewrites
// its whole column, so these servers reach a link only if its link line came earlier.
void Set_Servers(char **words) {
    int k = 0;
    for (; k < MAX_QLN_SERVERS && words && !empty(words[k]); k++) {
        char word[512];  // a configuration word is at most one line
        // The copy is cut at the colon, so the caller's words stay whole.
        copy_cut(word, sizeof(word), words[k]);
        int port = -1;
        char *colon = strchr(word, ':');
        if (colon) {
            *colon = 0;
            port = atoi(colon + 1);
        }
        if (!starts_with_digit(word)) {
            for (int j = 0; j < MAX_LINKS; j++) {
                if (port > 0) QLN_PORTS_MAT[k * MAX_LINKS + j] = port;
                copy_cut(QLN_DOMAINS_MAT[k * MAX_LINKS + j], MAX_DOMAIN_LEN, word);
            }
        } else {
            printf("add server %s\n", word);
            uint32_t a = inet_addr(word);
            for (int j = 0; j < MAX_LINKS; j++) {
                if (port > 0) QLN_PORTS_MAT[k * MAX_LINKS + j] = port;
                QLN_SERVERS_MAT[k * MAX_LINKS + j] = a;
                // The old name is cleared so that the entry stands for the address alone.
                QLN_DOMAINS_MAT[k * MAX_LINKS + j][0] = 0;
            }
        }
    }
    max_qln_servers = k;
    printf("max servers %d\n", k);
}

void Set_ICMP_Servers(char **words) {
    int i = 0;
    for (; i < 8 && words && !empty(words[i]); i++) ICMP_SERVERS[i] = inet_addr(words[i]);
    // A zero ends a list shorter than eight; a full list has none, so readers must also stop at 8.
    // Without words the list becomes empty.
    if (i < 8) ICMP_SERVERS[i] = 0;
}
