// braidpeer, the reference client device: state of the whole client (one
// process) and the operations of its protocol side.
//
// Everything here runs under the peer's one lock (peer_main.cpp), which
// stands in for the main lock that the shared receive structures
// (SORT_PACKETS, RAID, DUP_TABLE) expect.  Link
// records are the project's QLN_LINK: local_address / conn_*.local_port are
// ours, current_remote_address / remote_port the server link's.
#pragma once

#include <stdint.h>

#include "bonding/duplicates.h"
#include "bonding/link_sched.h"
#include "bonding/raid.h"
#include "bonding/sort_packets.h"
#include "devices/qln_link.h"
#include "peer_impair.h"
#include "peer_options.h"
#include "runtime/definitions.h"

typedef struct evp_pkey_st EVP_PKEY;

// Inner packets are read this far into their buffer: room for the 14-byte
// Ethernet space, IPv4 + TCP (40) and a DATA_ACK header (19).
#define PEER_HEADROOM 128
#define PEER_BUF_SIZE (PEER_HEADROOM + 2048)
// Longest inner packet that fits a 1500-byte link with the largest headers.
#define PEER_MAX_INNER (1500 - TCP_HEADERS_LEN - (int)sizeof(DATA_ACK))
#define PEER_ACK_INTERVAL_FAST 10000  // us: data carries an acknowledgement at most this often
#define PEER_ACK_INTERVAL 50000       // us: a stand-alone acknowledgement after received data
#define PEER_SYN_RETRY 1000000        // us between SYNs until the SYN+ACK arrives
#define PEER_SHORT_PKT 300            // TCP packets shorter than this take the fastest link
#define PEER_EQUALIZE_MAX 200000      // us: most a packet is held to arrive with a slower link's
// First sequence of every flow thread.  Not 0: a receiver's reordering
// buffer reads a delivered sequence of 0 as "nothing delivered yet".  And
// well past 16: the receiver releases a packet waiting for a gap once every
// link that carried the thread has moved 16 sequences past it, and a
// receiver that keeps no such margin below 17 releases at the sequence
// itself (this project's did until it stopped trimming there).  A new flow's
// first flight over links of unequal delay then reached the receiving TCP
// out of order (the fast link's packets released before the slow link's
// earlier ones came), and the sender's spurious retransmission ended its
// slow start at some 30 packets.
#define PEER_THREAD_SEQ_FIRST 1024
// A thread idle this long (us) may be new to the receiver, whose buffer takes
// the first packet it gets of a thread as the base of its order: one that
// came before an earlier one on a slower link would leave that one late.  The
// first packet after such a pause takes the fastest link.
#define PEER_THREAD_IDLE 1000000
// us by which such a first packet leads the rest of its flight under
// --equalize: held as bulk data it would arrive with the slowest link's,
// and any jitter could put another packet of the flight before it.
#define PEER_THREAD_LEAD 2000

// One transport of one link, beside its QLN_CONNECTION.
struct PEER_CONN {
    int enabled;            // declared for this link
    int tcp_open;           // TCP only: the server's SYN+ACK has arrived
    uint64_t ts_syn_sent;   // us
    uint64_t ts_last_echo;  // us of the last echo, 0 = never
    uint64_t ts_next_ping;  // us
    // The server's byte position at the start of its latest data packet on
    // this connection (0: none yet); acknowledgements name it, see send_ack.
    uint64_t last_data_start;
};

struct PEER_LINK_COUNTERS {
    uint64_t tx_pkts, tx_bytes;    // IP packets handed to the link device (after impairment)
    uint64_t rx_pkts, rx_bytes;    // IP packets read from it (before impairment)
    uint64_t data_tx, data_rx;     // tunnel data packets
    uint64_t pings_tx, echoes_rx;  // handshake
    uint64_t impair_drop[2];       // dropped by the configured loss, up / down
    uint64_t queue_full[2];        // dropped because the delay queue was full
    uint64_t reordered;            // downstream packets that had to wait for an earlier one
    uint64_t dup_dropped;          // downstream copies already delivered
    uint64_t hold_us;              // reordering hold this link's delay sets now
    uint64_t equalize_us;          // hold of the latest data packet sent on it (--equalize)
    uint64_t protect_copies;       // second copies sent while the link was protected
};

struct PEER_LINK {
    int index;  // link number sent in pings
    PEER_LINK_CFG cfg;
    QLN_LINK rec;
    int fd;  // link TUN
    // 1 when the link TUN carries a virtio-net header (--no-link-offload
    // unset and the kernel took it): its reads bring one in front of each
    // packet, and its writes go through Vnet_Link_Write_Burst, which merges
    // what continues a TCP segment.  Its TCP tunnel packets then number their
    // outer IP identification one up (ip_id), as a merged segment's split
    // numbers them.
    int vnet;
    uint16_t ip_id;
    int up;  // 0 while taken down by the control socket
    PEER_CONN udp, tcp;
    PEER_IMPAIR_QUEUE q[2];
    // Data held before the up-direction impairment (--equalize), each packet
    // until the time stamped in it.
    PEER_IMPAIR_QUEUE hold;
    int wrr;  // smooth weighted round robin state
    // Protected while the server reports random loss on it and another link
    // is clean (Peer_Update_Protect): it sends its parity blocks twice, and
    // the data packets of large flows (Protect_Flow), but for the one of each
    // group its block is left to rebuild (Protect_Copies).
    int protect;
    uint64_t protect_ts_loss, protect_ts_active;  // the hold of that decision (Parity_Block_Due)
    uint64_t protect_data_tx;                     // data_tx at the previous look: traffic since?
    // Acknowledgement timing of the server: a link whose acknowledgements stop
    // while data waits takes no more data until they come again.
    LINK_SCHED sched;
    PEER_LINK_COUNTERS c;
};

struct PEER_TOTALS {
    uint64_t inner_rx, inner_tx;  // packets read from / written to the inner TUN
    uint64_t no_link;             // inner packets dropped: no established link
    uint64_t too_big, not_ipv4;   // inner packets dropped as unsendable
    uint64_t parity_tx;           // parity blocks sent
    uint64_t parity_skipped;      // blocks left out while no loss called for them (--parity adaptive)
    uint64_t rebuilt;             // downstream packets rebuilt from parity
    uint64_t unsequenced;         // downstream packets without a thread (delivered at once)
    uint64_t dup_dropped;
    uint64_t hostile_tx;
    uint64_t proven_echoes;  // echoes without a challenge: the device proof was accepted
};

struct PEER {
    PEER_OPTIONS opt;
    int inner_fd;
    PEER_LINK links[MAX_LINKS];
    int n_links;
    int wake_fd;  // eventfd of the thread that releases held packets (-1: none)
    EVP_PKEY *key;
    uint8_t challenge[RAND_SIGN_LEN], signature[RAND_SIGN_LEN];
    int have_signature;
    uint64_t user_hash;  // md5_hash_64 of the users-file key
    uint64_t RND;        // the server's value from the latest echo

    // Upstream numbering.
    uint64_t sq_raid, sq_not_raid;
    uint64_t thread_seq[MAX_SORT_THREADS];
    uint64_t thread_ts[MAX_SORT_THREADS];  // us of the thread's latest packet (0: none yet)
    // Running parity block of the group being sent: word 0 XOR of the
    // RAID_HDRs, words 1.. XOR of the zero-padded payloads.
    uint64_t par_data[1 + MAX_RAID_MTU / 8];
    int par_counter, par_len;
    uint64_t par_ts_loss;             // us when the server last reported loss that calls for blocks (0: never)
    uint64_t par_ts_group;            // us when the previous group completed (0: none)
    PARITY_LOSS par_loss[MAX_LINKS];  // per link: the random part of the loss the server reports
    // Upstream rate of each flow thread and of all of them (PROTECT_RATE_FADE):
    // only a flow with a large share is protected (Protect_Flow).
    PROTECT_RATE flow_rate[MAX_SORT_THREADS];
    PROTECT_RATE flow_total;
    PROTECT_GROUP protect_group;  // the group whose one single copy on a protected link went
    // Per link, the server's loss report as it stood a lag ago and the one
    // since (Peer_Lagged_Drops).
    PARITY_LAG loss_lag[MAX_LINKS];

    // Downstream.
    uint64_t remote_sq_raid, remote_sq_not_raid;
    int64_t ts_offset;  // server clock minus ours, us
    uint64_t min_rtt, ts_offset_set;
    RAID *raid;
    SORT_PACKETS *sort;
    DUP_TABLE dup_check;  // fingerprints of the server's delivered payloads

    uint64_t ts_start;
    uint64_t hostile_due;  // us of the next malformed packet
    uint64_t rng;
    PEER_TOTALS t;
};

// Fresh state from parsed options (no devices opened).  0 on failure (no memory).
int Peer_Init(PEER *p, const PEER_OPTIONS *opt);
void Peer_Free(PEER *p);

// A connection carries data: declared, echo seen within the link time-out and
// (TCP) the SYN+ACK received.
int Peer_Conn_Usable(const PEER *p, const PEER_LINK *l, const PEER_CONN *c, uint64_t now);
int Peer_Link_Usable(const PEER *p, const PEER_LINK *l, uint64_t now);

// The loss report of link i as it stood a lag (PARITY_LOSS_LAG, or twice the
// link's least round trip) to twice that before now, faded since as the report
// itself fades (DROPS_FADE): what the loss split (Parity_Loss_Look) is given.
float Peer_Lagged_Drops(PEER *p, int i, uint64_t now);
// 1 when the server reports loss on one of the links that calls for parity
// blocks (bonding/raid_adapt.h).
int Peer_Loss_Reported(PEER *p, uint64_t now);
// Loss protection of a link with random loss.  One parity block per 16
// numbers rebuilds one lost packet of the group, and a link that loses 2 % of
// what it carries while taking 4 or 5 packets of every group loses two of the
// same group in about one group of 270: at 80 Mbit/s that is more than one
// loss a second the receiving TCP sees, which keeps a cubic sender at a
// fraction of the links.  Sent twice, a packet is lost only when both copies
// are (0.04 % at 2 %), so the link's share of a group is all but never lost;
// the cost is half that link's capacity, which its weight then reflects.
// Only while parity is on, the loss is of the kind parity is for (random,
// not the overflow of a full queue: bonding/raid_adapt.h) and another usable
// link reports none: on a client whose links all lose, halving every link
// would cost more than it saves.  The protection holds PARITY_LOSS_HOLD of
// traffic after the loss was last seen, as the blocks of --parity adaptive
// do (a pause wears only PARITY_IDLE of it down): a transfer that starts
// after a pause meets the link's loss protected from its first packet, not
// only once the loss is measured again, by when a sender in slow start has
// lost the packets that set its window for the rest of the transfer.
// Updates every link's protect flag.
void Peer_Update_Protect(PEER *p, uint64_t now);
// Upstream: one inner IP packet at buf (PEER_HEADROOM bytes of room in front).
void Peer_Send_Inner(PEER *p, uint8_t *buf, int len, uint64_t now);
// One IP packet read from link l's device, after the down-direction impairment.
void Peer_Link_Input(PEER *p, PEER_LINK *l, uint8_t *buf, int len, uint64_t now);
// Periodic work (every few ms): SYNs, pings, stand-alone acknowledgements,
// rebuilds, reordering release, loss and rate fading, hostile packets.
void Peer_Tick(PEER *p, uint64_t now, uint64_t elapsed_us);

// Puts one built IP packet (ip points at the IPv4 header) on link l through
// its up-direction impairment.
void Peer_Link_Output(PEER *p, PEER_LINK *l, const uint8_t *ip, int len, uint64_t now);
// us by which bulk data sent on link l now is held (--equalize): half the
// difference between the largest least round trip among the usable links
// and l's own, at most PEER_EQUALIZE_MAX; 0 without the option or estimates.
uint64_t Peer_Equalize_Hold(PEER *p, PEER_LINK *l, uint64_t now);
// Writes the waiting packets of link l whose delay has passed (both directions).
void Peer_Release_Due(PEER *p, PEER_LINK *l, uint64_t now);

// Smooth weighted round robin over usable links, skipping `exclude` (-1: none).
// copied: the packet would be sent twice on a protected link, which then
// counts with half its weight.  Returns a link index or -1.
int Peer_Pick_Link(PEER *p, uint64_t now, int exclude, int copied = 1);
// The usable link of least round trip (links without one count last),
// skipping `exclude`; -1 when none.  Pings and short TCP packets go there.
int Peer_Fastest_Link(PEER *p, uint64_t now, int exclude);

// Counters as one JSON object into out (always terminated).  Bytes written.
int Peer_Stats_Json(const PEER *p, uint64_t now, char *out, int size);

// Writes one packet to the inner TUN (delivery of downstream data).
void Peer_Deliver(PEER *p, const uint8_t *buf, int len);
