// Command line of braidpeer: the client identity, the inner tunnel device,
// the links with their addresses, transports, priorities and weights, the
// impairments per link and direction, and the control and test switches.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include "runtime/definitions.h"

#define PEER_NAME_LEN 16  // interface names (IFNAMSIZ)

enum { PEER_DIR_UP = 0, PEER_DIR_DOWN = 1 };

// Loss and delay applied to one direction of one link.  Up = packets the peer
// sends on the link, down = packets it receives from it.
struct PEER_IMPAIR_CFG {
    float loss_pct;      // 0..100, drawn per packet
    uint32_t delay_us;   // fixed part of the added delay
    uint32_t jitter_us;  // uniform extra delay 0..jitter
};

struct PEER_LINK_CFG {
    char dev[PEER_NAME_LEN];  // TUN device the link's IP packets go through
    uint32_t src_addr;        // our address on the link, network order
    uint32_t dst_addr;        // the server link's address, network order
    int dst_port;             // the server link's port
    int src_port;             // our port (UDP and emulated TCP)
    int use_udp, use_tcp;
    int priority;  // LINK_PRIORITY_* value sent in pings
    int weight;    // share of the sequenced traffic, >= 1
    PEER_IMPAIR_CFG impair[2];
};

struct PEER_OPTIONS {
    uint64_t client_id;
    char inner_dev[PEER_NAME_LEN];  // inner TUN: the client's own IP packets
    uint32_t tunnel_addr;           // client tunnel address sent in pings, network order
    int n_links;
    PEER_LINK_CFG links[MAX_LINKS];
    uint64_t version;     // protocol version requested in pings
    char key_file[1000];  // device key (PEM); empty: the built-in demo key
    char user_key[256];   // users-file key; empty: answer 0
    int have_user_key;
    int dup_small;          // packets shorter than this go on two links (0: off)
    int equalize;           // hold bulk data on faster links so that every link's data arrives alike
    int parity;             // send parity blocks for groups of 15 sequenced packets
    int no_protect;         // never send twice on a lossy link (Peer_Update_Protect)
    int parity_mode;        // PARITY_EVERY_GROUP, or PARITY_ADAPTIVE: only while the server reports loss
    int no_offload;         // inner TUN without checksum and segmentation offloads
    int no_link_offload;    // link TUNs without the virtio-net header: one packet per write
    char ctl_path[108];     // control socket (unix datagram); empty: none
    char stats_path[1000];  // JSON counters on SIGUSR1 and at exit; empty: stdout
    uint32_t ping_interval_us;
    uint32_t link_timeout_us;  // a connection without an echo for this long carries no data
    int hostile_rate;          // malformed tunnel packets per second on link 0 (0: off)
    int hostile_only;          // send nothing well-formed besides pings (no admission answer)
    uint32_t duration_s;       // exit after this many seconds (0: run until a signal)
    int verbose;
    char trace_path[1000];  // reordering trace of the shared buffer; empty: none
    int help;               // --help or -h was given: print the usage, run nothing
};

// Parses argv into opt (defaults first).  Returns 1, or 0 after printing the
// reason to stderr.  "--help" sets opt->help and returns 0 without printing.
int Peer_Parse_Options(int argc, char **argv, PEER_OPTIONS *opt);
// Parses one "--link" or "--impair" value; exposed for tests.  1 or 0.
int Peer_Parse_Link(const char *spec, PEER_LINK_CFG *link);
int Peer_Parse_Impair(const char *spec, PEER_OPTIONS *opt);
void Peer_Usage(FILE *out);
