// Declarations of the server's links and servers: the per-link server
// tables, name servers and ICMP probe addresses, and the functions that fill
// them from configuration words.  Addresses are in network byte order.
#pragma once

#include <stdint.h>

#include "runtime/definitions.h"

#define MAX_QLN_SERVERS 8
#define MAX_DOMAIN_LEN 256
#define NAME_SERVER_0 "8.8.8.8"
#define NAME_SERVER_1 "8.8.4.4"

// Indexed by server * MAX_LINKS + link: row s holds server s for all links.
extern uint32_t QLN_SERVERS_MAT[MAX_QLN_SERVERS * MAX_LINKS];  // 0 when given by name
extern char QLN_DOMAINS_MAT[MAX_QLN_SERVERS * MAX_LINKS][MAX_DOMAIN_LEN];
extern int QLN_PORTS_MAT[MAX_QLN_SERVERS * MAX_LINKS];  // -1 or 0: none
extern int max_qln_servers;                             // longest server list seen

// Per link: primary and secondary name server.
extern uint32_t DNS_ADDRESSES_0[MAX_LINKS], DNS_ADDRESSES_1[MAX_LINKS];
// ICMP probe addresses; the list ends at the first 0 or after 8 entries.
extern uint32_t ICMP_SERVERS[8];

// Declares the next link; 1 on success, 0 on failure.  tap_gw_addr is null
// for TUN links.
int Set_Link(int tun_index, const char *local_addr, const char *tap_gw_addr, const char *local_ports,
             const char *remote_addr, const char *remote_ports, const char *proto, const char *priority,
             const char *tun_if_name);
// `link` names a declared link by index (first character a digit) or by device name.
void Set_Link_Servers(char *link, char *list);
void Set_Link_NAT(char *link, char *value);
void Set_Link_DNS(char *link, char *p1, char *p2);
// `words`: the line's value words, ended by a null pointer after at most 10.
void Set_Servers(char **words);
void Set_ICMP_Servers(char **words);

// Parses a comma- or blank-separated list of up to 8 "address[:port]" or
// "name[:port]" entries; the last entry fills the remaining slots (ports are
// not copied).  The caller sets ports to -1 and clears domains beforehand.
// Returns the number of entries found.
int Fill_Addresses(const char *str, uint32_t addrs[8], char domains[8][256], int ports[8]);
// Reads up to two decimal numbers from s, any other character separating them
// ("1025:65500"); both 0 when absent; v2 is raised to v1 when smaller.
void Parse_Values(const char *s, int *v1, int *v2);
