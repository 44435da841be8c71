// Named drop counters of the data path.  Every place that drops a packet
// counts it under one reason; operators, tests, benchmarks and fuzzers read
// the counters to learn why a packet did not come out.  Counting is a relaxed
// atomic add: no lock, no ordering with anything else.
#pragma once

#include <stdint.h>

#include <atomic>

// Every reason with its metrics name (lower_snake, stable: exported as is).
// clang-format off
#define DROP_REASONS(X)                                                                     \
    /* Uplink receive loop */                                                               \
    X(DROP_FOREIGN_FRAME, "foreign_frame")   /* raw socket: own outgoing or other device */ \
    X(DROP_SHORT_FRAME, "short_frame")       /* below the shortest frame looked at */       \
    X(DROP_IPV6_OUTER, "ipv6_outer")         /* IPv6 on an uplink */                        \
    X(DROP_BAD_BOUNDS, "bad_bounds")         /* payload placed outside the packet */        \
    X(DROP_NOT_TRANSPORT, "not_transport")   /* not TCP/UDP, and nothing else took it */    \
    X(DROP_NO_BASE_LINK, "no_base_link")     /* no server link accepts it */                \
    X(DROP_DNS_SOURCE, "dns_source")         /* UDP from port 53 to a tunnel port */        \
    /* Data reception */                                                                    \
    X(DROP_BAD_COMMAND, "bad_command")       /* empty, unknown or short command */          \
    X(DROP_STRAY_SYN_ACK, "stray_syn_ack")   /* SYN+ACK towards a tunnel port */            \
    X(DROP_UNKNOWN_CLIENT, "unknown_client") /* no client owns the connection */            \
    X(DROP_NOT_ADMITTED, "not_admitted")     /* client not admitted or not proven */        \
    X(DROP_BAD_LINK, "bad_link")             /* link number out of range */                 \
    X(DROP_DUPLICATE, "duplicate")           /* same payload, same global sequence */       \
    /* Ping exchange */                                                                     \
    X(DROP_BAD_VERSION, "bad_version")       /* protocol version not supported */           \
    X(DROP_CLIENT_NOT_CREATED, "client_not_created") /* no free slot or no memory */    \
    X(DROP_BAD_SIGNATURE, "bad_signature")   /* device proof missing or wrong */            \
    X(DROP_BAD_KEY_PROOF, "bad_key_proof")   /* no users-file key answers the challenge */  \
    /* Reordering */                                                                        \
    X(DROP_SORT_REPEAT, "sort_repeat")       /* second copy of the packet just delivered */ \
    X(DROP_LATE, "late")                     /* its place had gone (out of order: drop) */  \
    X(DROP_OUT_OF_ORDER, "out_of_order")     /* released past a gap (out of order: drop) */ \
    X(DROP_SORT_OVERWRITTEN, "sort_overwritten") /* stored, then its slot was taken */      \
    /* Local readers (TUN, TAP, NAT) and downstream dispatch */                             \
    X(DROP_BAD_LENGTH, "bad_length")         /* shorter than a header, longer than a read */\
    X(DROP_UNUSABLE, "unusable")             /* the dissector cannot use it */              \
    X(DROP_LOOP, "loop")                     /* the server's own tunnel traffic */          \
    X(DROP_RULE, "rule")                     /* an IP or domain rule says drop */           \
    X(DROP_DF_TOO_BIG, "df_too_big")         /* over the MTU, must not be fragmented */     \
    X(DROP_CANNOT_SPLIT, "cannot_split")     /* over the MTU, not splittable */             \
    X(DROP_NO_CLIENT, "no_client")           /* no client for its destination */            \
    X(DROP_NO_USABLE_LINK, "no_usable_link") /* no link or uplink can carry it now */       \
    X(DROP_NAT_FAILED, "nat_failed")         /* translation could not be written */         \
    X(DROP_BAD_VNET_HDR, "bad_vnet_hdr")     /* offload header that does not fit its packet */ \
    /* Write paths */                                                                       \
    X(DROP_RING_FULL, "ring_full")           /* placeholder: the rings wait, none drops */

enum DROP_REASON {
#define DROP_ENUM_ENTRY(id, name) id,
    DROP_REASONS(DROP_ENUM_ENTRY)
#undef DROP_ENUM_ENTRY
    DROP_REASON_COUNT
};
// clang-format on

extern std::atomic<uint64_t> drop_counters[DROP_REASON_COUNT];

// Counts one packet dropped for reason r.  In a function that returns a
// value, drop(r, result) gives back what the dropping site returns:
//   if (slot < 0) return drop(DROP_UNKNOWN_CLIENT);
//   if (!handed) return drop(DROP_NO_CLIENT, 0);
inline void drop(DROP_REASON r) { drop_counters[r].fetch_add(1, std::memory_order_relaxed); }
inline int drop(DROP_REASON r, int result) {
    drop(r);
    return result;
}

// Packets dropped for r since start (or the last reset).
uint64_t drop_count(DROP_REASON r);
// Stable lower_snake name of r for metrics ("short_frame"); "unknown" outside the enum.
const char *drop_name(DROP_REASON r);
// All counters back to 0.
void drops_reset_for_test();
