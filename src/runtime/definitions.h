// Shared constants of the whole system, MD5 and the widening of truncated
// wire counters.  Tunnel packet layouts are added here by the tunnel code.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define SOFT_VERSION "15.11.2021 v1.4.20"

#define MAX_LINKS 8
#define MAX_TUN 8
#define MAX_CLIENTS 1024
#define MAX_CLIENT_AUTH 1024
#define MAX_IP_ROUTES 256
#define MAX_DNS_RULES 1000
#define HASH_ARP 4000
#define MAX_DUP_CHECK 65536
#define MAX_NAT_SESSIONS 65536
#define NAT_SESSION_DELIMITER 8
#define MAX_INCLUDE_REC 10
#define THREAD_STACK_MAX 4000000
#define IP_RULES_INDEX_VALUE 99999

#define PROTOCOL_VERSION_CURR 0x00010027
#define PROTOCOL_VERSION_MAX 0x00010027
#define PROTOCOL_VERSION_MIN 0x00010022
#define QLN_PROTOCOL_VERSION_MIN 0x00010001
#define RAID_NUMBER 16

#define DHCP_EXPIRE_TIME 600
#define DNS_EXPIRE_TIME 600

// MD5 (RFC 1321) of at most the first MD5_MAX_INPUT bytes, as the four state words.
#define MD5_MAX_INPUT 79744
void md5(const void *data, size_t len, uint32_t h[4]);
// The two little-endian 64-bit halves of the digest, exclusive-ored.
uint64_t md5_hash_64(const void *data, int len);

// Widen an N-bit wire counter to the 64-bit value nearest to base.
uint64_t apply_bits_16(uint64_t src, uint64_t base);
uint64_t apply_bits_24(uint64_t src, uint64_t base);
uint64_t apply_bits_32(uint64_t src, uint64_t base);
