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

// Rule groups: 4 groups of 8 signed entries, each an uplink index or one of these.
#define DIRECTION_NONE (-100)  // empty entry: ends its group
#define DIRECTION_DROP (-5)
#define DIRECTION_TUN (-2)     // through the tunnel, as without a rule
#define DIRECTION_NAT (-1)     // any uplink
#define MAX_IP_RULES_GROUPS 4  // groups of 8 entries in a 32-byte group array

// MD5 (RFC 1321) of at most the first MD5_MAX_INPUT bytes, as the four state words.
#define MD5_MAX_INPUT 79744
void md5(const void *data, size_t len, uint32_t h[4]);
// The two little-endian 64-bit halves of the digest, exclusive-ored.
uint64_t md5_hash_64(const void *data, int len);

// Widen an N-bit wire counter to the 64-bit value nearest to base.
uint64_t apply_bits_16(uint64_t src, uint64_t base);
uint64_t apply_bits_24(uint64_t src, uint64_t base);
uint64_t apply_bits_32(uint64_t src, uint64_t base);

// ---------------------------------------------------------------------------
// Tunnel packet layouts.  Everything on the wire is packed and little-endian
// (the one exception is PING_PKT::ip_addr, network order).  The structs are
// read and written in place in receive and send buffers; both supported
// targets (x86-64, AArch64) are little-endian, so plain member access gives
// the wire byte order.
#if !defined(__BYTE_ORDER__) || __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "tunnel layouts assume a little-endian host"
#endif

#define PROTOCOL_VERSION_WITH_DOWNLOAD_VAR 0x00010027

// Command byte: low 7 bits are the command; bit 7 marks an Ethernet frame
// payload (data commands only).  Receivers dispatch on cmd & QLN_CMD_MASK.
#define QLN_CMD_DATA 1
#define QLN_CMD_PING 2
#define QLN_CMD_PING_ECHO 3
#define QLN_CMD_PING_RESP 4
#define QLN_CMD_DATA_ACK 5
#define QLN_CMD_DATA_RAID 6
#define QLN_CMD_DATA_RETRY 7
#define QLN_CMD_PING_TEST 8
#define QLN_CMD_TAP_FLAG 0x80
#define QLN_CMD_MASK 0x7F

// Shortest tunnel packet handled for each command (bytes of transport payload).
#define QLN_MIN_LEN_DATA 26  // QLN_CMD_DATA, QLN_CMD_DATA_RAID
#define QLN_MIN_LEN_ACK 19   // QLN_CMD_DATA_ACK
#define QLN_MIN_LEN_PING 68  // QLN_CMD_PING, QLN_CMD_PING_TEST, QLN_CMD_PING_RESP
#define RAND_SIGN_LEN 40     // challenge in an echo, signature in a response
#define QLN_LEN_PING_SIGNED (QLN_MIN_LEN_PING + RAND_SIGN_LEN)

#define MAX_SORT_THREADS 32
#define INVALID_THREAD_ID 255

#pragma pack(push, 1)

// Loss and rate field.  Clients below PROTOCOL_VERSION_WITH_DOWNLOAD_VAR send
// one float (drops in bytes); later ones two u16: drops / 100, speed / 1000.
union QLN_LOSS_RATE {
    float remote_drops_float;
    struct {
        uint16_t remote_drops_16;
        uint16_t remote_upload_16;
    };
};
static_assert(sizeof(QLN_LOSS_RATE) == 4, "loss and rate field is 4 bytes");

struct PING_PKT {
    uint8_t cmd;
    uint8_t link;  // client's link number 0..MAX_LINKS-1
    uint8_t priority;
    uint8_t nop;
    uint64_t client_id;
    uint64_t ts_send;  // sender's microtime()
    uint64_t ts_recv;  // latest peer time seen on this connection, 0 = none
    uint64_t local_bytes_sent;
    uint64_t remote_bytes_recv;
    uint64_t sq_raid;
    union {
        float remote_drops_float;
        struct {
            uint16_t remote_drops_16;
            uint16_t remote_upload_16;
        };
    };
    uint32_t ip_addr;  // network order
    uint64_t AUTH;     // version (ping), RND (echo), answer (response)
    // followed by RAND_SIGN_LEN bytes of challenge/signature where present
};
static_assert(sizeof(PING_PKT) == 68, "PING_PKT is 68 bytes");
static_assert(offsetof(PING_PKT, link) == 1 && offsetof(PING_PKT, priority) == 2 && offsetof(PING_PKT, nop) == 3,
              "PING_PKT head");
static_assert(offsetof(PING_PKT, client_id) == 4 && offsetof(PING_PKT, ts_send) == 12 &&
                  offsetof(PING_PKT, ts_recv) == 20 && offsetof(PING_PKT, local_bytes_sent) == 28 &&
                  offsetof(PING_PKT, remote_bytes_recv) == 36 && offsetof(PING_PKT, sq_raid) == 44,
              "PING_PKT counters");
static_assert(offsetof(PING_PKT, remote_drops_float) == 52 && offsetof(PING_PKT, remote_drops_16) == 52 &&
                  offsetof(PING_PKT, remote_upload_16) == 54 && offsetof(PING_PKT, ip_addr) == 56 &&
                  offsetof(PING_PKT, AUTH) == 60,
              "PING_PKT tail");

// Data header, 11 bytes: cmd, sq_raid:16 (1-2), sq_thread:16 (3-4),
// sq_bytes:24 (5-7), thread_id:8 (8), ts_local:16 (9-10).  sq_bytes is a
// 24-bit bit-field; assignment truncates to the low 24 bits.
struct DATA_PKT {
    uint8_t cmd;
    uint16_t sq_raid;
    uint16_t sq_thread;
    uint32_t sq_bytes : 24;
    uint8_t thread_id;  // 0..MAX_SORT_THREADS-1, or INVALID_THREAD_ID when unsequenced
    uint16_t ts_local;  // (microtime() >> 10) & 0xFFFF
};
static_assert(sizeof(DATA_PKT) == 11, "DATA_PKT is 11 bytes");
static_assert(offsetof(DATA_PKT, sq_raid) == 1 && offsetof(DATA_PKT, sq_thread) == 3 &&
                  offsetof(DATA_PKT, thread_id) == 8 && offsetof(DATA_PKT, ts_local) == 9,
              "DATA_PKT fields");

struct DATA_ACK {
    DATA_PKT data;       // cmd QLN_CMD_DATA_ACK
    uint32_t sq_remote;  // low 32 bits of bytes received from the peer on this connection
    union {
        float remote_drops_float;
        struct {
            uint16_t remote_drops_16;
            uint16_t remote_upload_16;
        };
    };
};
static_assert(sizeof(DATA_ACK) == 19, "DATA_ACK is 19 bytes");
static_assert(offsetof(DATA_ACK, sq_remote) == 11 && offsetof(DATA_ACK, remote_drops_float) == 15 &&
                  offsetof(DATA_ACK, remote_drops_16) == 15 && offsetof(DATA_ACK, remote_upload_16) == 17,
              "DATA_ACK fields");

#define DATA_HDR_LEN ((int)sizeof(DATA_PKT))  // 11
#define ACK_HDR_LEN ((int)sizeof(DATA_ACK))   // 19

// Header each data packet contributes to its group's parity block.
struct RAID_HDR {
    uint16_t sq_thread;
    uint16_t len;  // payload bytes
    uint8_t thread_id;
    uint8_t is_tap;  // 1: Ethernet frame, 0: IP packet
    uint16_t ts_local;
};
static_assert(sizeof(RAID_HDR) == 8, "RAID_HDR is 8 bytes");
static_assert(offsetof(RAID_HDR, len) == 2 && offsetof(RAID_HDR, thread_id) == 4 && offsetof(RAID_HDR, is_tap) == 5 &&
                  offsetof(RAID_HDR, ts_local) == 6,
              "RAID_HDR fields");

#pragma pack(pop)

// Loss and rate field, both directions.  in/out point at the 4 field bytes
// (PING_PKT offset 52, DATA_ACK offset 15).  Encode: drops / 100 and speed /
// 1000 truncated and held to 0..65535 in the 16-bit form; in the float form a
// negative or NaN drop value goes out as 0 when clamp_float is set (pings,
// stand-alone acknowledgements) and unchanged otherwise.
void Put_Loss_Rate(void *out, int use_download_var, float download_drops, float download_speed, int clamp_float);
// Decode into upload_drops and (16-bit form only) upload_real_speed.
void Get_Loss_Rate(const void *in, int use_download_var, float *upload_drops, float *upload_real_speed);
