// Client registry: the tables around the QLN_CLIENT record (client slots,
// the outer 5-tuple connection map, the MAC/IP address cache of TAP clients,
// the users file), admission (device signature, key proof) and the
// ping exchange that drives it.
//
// Locking: everything here runs under the main lock (main_lock(), recursive)
// unless a comment says otherwise.  Addresses are network order, ports host
// order, times microseconds of microtime() unless marked seconds.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <time.h>

#include "devices/qln_link.h"
#include "packet/ip_processing.h"
#include "runtime/definitions.h"
#include "tunnel/client.h"

// Key bit that separates IPv4 addresses from MAC addresses in the address cache.
#define ARP_IP_KEY_BIT 0x1000000000000ULL
// Address-cache buckets visited per Check_ARP call.
#define ARP_CHECK_BUCKETS 66
// Longest users-file read in one go; a longer line reads on as further lines.
#define USERS_LINE_MAX 498

// Client table: slot index = client index everywhere.  Null = free.
extern QLN_CLIENT *qln_clients[MAX_CLIENTS];
extern int max_clients;  // one more than the highest slot that may be in use

// Connection map: outer 5-tuple of a tunnel connection -> client slot and link.
#define QLN_CLIENT_LINKS_BUCKETS 1024
struct QLN_CLIENT_IP_LINK {
    int client_index;
    int link;           // the client's link number
    uint32_t src_addr;  // client side, network order
    uint32_t dst_addr;  // server side, network order
    uint16_t src_port;  // host order
    uint16_t dst_port;  // host order
    uint64_t ts;        // last created, refreshed or used
    int proto;          // 6 or 17
    QLN_CLIENT_IP_LINK *next;

    QLN_CLIENT_IP_LINK();
    ~QLN_CLIENT_IP_LINK();
};
extern QLN_CLIENT_IP_LINK *qln_client_links[QLN_CLIENT_LINKS_BUCKETS];

// Address cache: MAC address, or IPv4 address | ARP_IP_KEY_BIT -> owner's client_id.
struct ARP_CACHE {
    uint64_t ID;   // owner's client_id
    uint64_t ARP;  // key
    time_t ts;     // sectime() when last learned
    ARP_CACHE *next;

    ARP_CACHE();
    ~ARP_CACHE();
};
extern ARP_CACHE *arps[HASH_ARP];
extern int ARP_CNT_START;  // bucket where the next Check_ARP starts

// Users table: the first max_client_auth entries are valid.
struct CLIENT_AUTH {
    int client_number;  // > 0
    int vlan_id;        // -1 when none
    uint64_t hash;      // md5_hash_64 of the client's key

    CLIENT_AUTH() : client_number(0), vlan_id(-1), hash(0) {}
};
extern CLIENT_AUTH client_auth[MAX_CLIENT_AUTH];
extern int max_client_auth;

// Device-proof key: secp160r1 public key, X then Y, 20 bytes each, big-endian.
extern uint8_t ECC_public_key[40];
// The published demonstration key every build starts with (its private half
// ships with the reference client and the tests).
extern const uint8_t ECC_DEMO_PUBLIC_KEY[40];

// Start-up, before any thread: empties the address tables and prepares the
// signature check.
void Init_Server();

// Creates a client in the first free slot; when the table is full, in the slot
// of the oldest record that has not proven its device (which is retired).
// Slot, or -1 (every record proven, or no memory).
int Create_Client(uint64_t client_id, uint32_t client_ip);
int Find_Client_By_ID(uint64_t client_id);
// Slot of the connection-map entry of the packet's outer 5-tuple (refreshing
// it), -1 when none or the slot is empty; *link gets the client's link number.
// now: the caller's clock reading (us), 0 to read the clock here.
int Find_Client_By_IP(IP_ETH_INFO *info, int *link, uint64_t now = 0);
// Records the packet's outer 5-tuple as belonging to client_index / link.
void Update_IP_Info(int client_index, int link, IP_ETH_INFO *info);
// Client for a packet leaving the local side: by route (bare IP) or by MAC /
// ARP target in the address cache (Ethernet frame).  now as for Get_IP_Route.
int Find_Client(IP_ETH_INFO *info, uint64_t now = 0);

void Add_ARP(uint64_t ARP, uint64_t ID);
uint64_t Find_ID_by_ARP(uint64_t ARP);  // owner's client_id, 0 when unknown
void Check_ARP();                       // partial expiry sweep, ARP_CHECK_BUCKETS buckets
void Collect_Garbage();                 // connection-map expiry and route-table trim

// Retires a client: prints and logs, destroys the record and frees the slot.
// Connection-map entries and learnt routes that name the slot, and address-cache
// entries of its identifier, are dropped with it, so that a later client in
// the same slot never receives what was meant for the retired one.
void Finish_Client(int client_index);

// Users file.  Reads without the lock, swaps the table in under it; an empty
// name or an unreadable file leaves the table in force.
void Reload_Clients(const char *fname);
// braidhub --check: one line per problem of the users file on out; how many.
int Check_Users_File(const char *fname, FILE *out);
// 1 and the entry's number / VLAN when AUTH = md5_hash_64(hash ‖ RND) for an
// entry (first match in file order); 0 and outputs unchanged otherwise.
int Check_Auth_Client(int *client_number, uint64_t AUTH, uint64_t RND, int *vlan_id);

// Device proof: 1 when sign (r ‖ s, 20 bytes each, big-endian) is a valid
// ECDSA signature by ECC_public_key over the 40 bytes of RAND_SIGN used as the
// hash; 0 otherwise.
int Check_ECC(const uint8_t *sign);
// Setting ECC_PUBLIC_KEY: 80 hex digits, X then Y.  Accepted only on the first
// load; a value that is not a point of secp160r1 is refused with a message on
// standard output and the key in force stays.  1 when taken, 0 otherwise.
int Set_ECC_Public_Key(const char *hex, int first_load);
// 1 when hex would be taken by Set_ECC_Public_Key (nothing is changed).
int ECC_Key_Valid(const char *hex);
// Says once on standard error when the demonstration key is in force.
void ECC_Report_Demo_Key();

// One line in the client log (CLIENTS_LOG_FNAME).
void Clients_Log(uint64_t id, const char *state);

// Ping exchange (receive path, main lock held).  buf/len: the tunnel packet,
// already checked for QLN_MIN_LEN_PING; total_len: length of the IP packet.
void Process_Ping(int link_index, IP_ETH_INFO *info, uint8_t *buf, int len, int total_len);
void Process_Ping_Resp(int link_index, IP_ETH_INFO *info, uint8_t *buf, int len, int total_len);
// Builds one PING_PKT (plus the 40 bytes at RAND when not null) and sends it on
// link's connection of transport proto (6 or 17).
void Send_Ping(QLN_LINK *link, int link_index, int proto, int cmd, uint64_t sq_raid, uint64_t AUTH,
               const uint8_t *RAND);

// Loss taken from one packet is at most LOSS_GAP_COUNTED bytes (some 170 full
// packets lost in a row on one connection): a larger jump of the byte count
// moves the count without being told to the client as loss, so that a
// forged byte position cannot make the client believe its link is failing.
#define LOSS_GAP_COUNTED 256000LL
// got, or expected when got is further from it than LOSS_GAP_COUNTED (the
// value to give Count_Byte_Gap).
static inline uint64_t Loss_Bounded(uint64_t expected, uint64_t got) {
    int64_t d = (int64_t)(got - expected);
    return d > LOSS_GAP_COUNTED || d < -LOSS_GAP_COUNTED ? expected : got;
}

// 1 when the packet (info, arrived on server uplink link_index) came by the
// connection's current path: its outer 5-tuple and the link's device.
int Connection_On_Path(const QLN_LINK *link, const QLN_CONNECTION *conn, int link_index, const IP_ETH_INFO *info);

// Byte-gap accounting of one received tunnel packet.  got: the sender's byte
// count before this packet; total_len: its IP length.
// Step 1: the connection's received count becomes got + total_len.
void Update_Bytes_Recv(QLN_CONNECTION *conn, uint64_t got, int total_len);
// Steps 2 and 3: a gap between expected (our previous count) and got adds to
// the link's download_drops (divided by DROPS_FADE; a late packet takes its
// bytes back); gaps beyond +-100,000,000 bytes count 0.  total_len adds to
// download_speed.
void Count_Byte_Gap(QLN_LINK *link, uint64_t expected, uint64_t got, int total_len);
