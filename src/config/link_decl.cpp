// Server tables and the link/server declarations.
#include "config/link_decl.h"

#include <stdio.h>

#include "runtime/startup_calls.h"

uint32_t QLN_SERVERS_MAT[MAX_QLN_SERVERS * MAX_LINKS];
char QLN_DOMAINS_MAT[MAX_QLN_SERVERS * MAX_LINKS][MAX_DOMAIN_LEN];
int QLN_PORTS_MAT[MAX_QLN_SERVERS * MAX_LINKS] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                                  -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                                  -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                                  -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
int max_qln_servers = 0;

// 8.8.8.8 and 8.8.4.4 in network byte order (Start_TUN sets them again before the first load).
uint32_t DNS_ADDRESSES_0[MAX_LINKS] = {0x08080808, 0x08080808, 0x08080808, 0x08080808,
                                       0x08080808, 0x08080808, 0x08080808, 0x08080808};
uint32_t DNS_ADDRESSES_1[MAX_LINKS] = {0x04040808, 0x04040808, 0x04040808, 0x04040808,
                                       0x04040808, 0x04040808, 0x04040808, 0x04040808};
// 1.1.1.1, 8.8.8.8, 8.8.4.4, then the end of the list.
uint32_t ICMP_SERVERS[8] = {0x01010101, 0x08080808, 0x04040808, 0, 0, 0, 0, 0};

static const char *s_or_null(const char *s) { return s ? s : "(null)"; }

static int declared_links = 0;
// placeholder: records the declaration; the link record is not filled yet
int Set_Link(int tun_index, const char *local_addr, const char *tap_gw_addr, const char *local_ports,
             const char *remote_addr, const char *remote_ports, const char *proto, const char *priority,
             const char *tun_if_name) {
    placeholder_record("Set_Link(%d,%s,%s,%s,%s,%s,%s,%s,%s)\n", tun_index, s_or_null(local_addr),
                       s_or_null(tap_gw_addr), s_or_null(local_ports), s_or_null(remote_addr), s_or_null(remote_ports),
                       s_or_null(proto), s_or_null(priority), s_or_null(tun_if_name));
    if (declared_links >= MAX_LINKS) return 0;
    declared_links++;
    return 1;
}
void Set_Link_Servers(char *link, char *list) {  // placeholder: records its arguments only
    placeholder_record("Set_Link_Servers(%s,%s)\n", s_or_null(link), s_or_null(list));
}
void Set_Link_NAT(char *link, char *value) {  // placeholder: records its arguments only
    placeholder_record("Set_Link_NAT(%s,%s)\n", s_or_null(link), s_or_null(value));
}
void Set_Link_DNS(char *link, char *p1, char *p2) {  // placeholder: records its arguments only
    placeholder_record("Set_Link_DNS(%s,%s,%s)\n", s_or_null(link), s_or_null(p1), s_or_null(p2));
}
static void record_words(const char *fn, char **words) {
    char buf[6000];
    int n = snprintf(buf, sizeof(buf), "%s(", fn);
    for (int i = 0; words[i] != nullptr && i < 10 && n < (int)sizeof(buf); i++)
        n += snprintf(buf + n, sizeof(buf) - n, i ? ",%s" : "%s", words[i]);
    placeholder_record("%s)\n", buf);
}
void Set_Servers(char **words) { record_words("Set_Servers", words); }            // placeholder: records only
void Set_ICMP_Servers(char **words) { record_words("Set_ICMP_Servers", words); }  // placeholder: records only
