// Process-wide settings.  Written by the configuration loader (first load and
// reloads), read by every thread without a lock.  Units: "us" microseconds,
// "s" seconds; addresses in network byte order.
#pragma once

#include <stdint.h>

typedef unsigned long long u64s;  // 64-bit settings, printed with %lld

extern int CONFIG_FIRST_TIME;

// Local devices and endpoints (first load only).
extern char tap_interface[100], tun_interface[100], nat_interface[100];
extern uint32_t TAP_ADDR, TAP_MASK, main_tun_addr, main_tun_mask, nat_tun_addr, nat_tun_mask;
extern uint32_t SERVER_HTTP_ADDR;
extern int SERVER_HTTP_PORT;  // -1: status server off
extern unsigned long long LOCAL_ID;
extern char HASH_AUTH_FILE[1000];
extern int HASH_AUTH_LEN;  // non-zero: client authorisation on
extern int INTERFACE_MTU;
extern int DISABLE_MTU_CORRECTION;
extern char STARTUP_SCRIPT[1000], CONNECT_SCRIPT[1000], DISCONNECT_SCRIPT[1000];

// Keys with their own action.
extern int CHECK_SERVERS_INTERVAL, LOSS_SERVER_TIMEOUT, DNS_STAT_INTERVAL, ARP_EXPIRE_TIME;
#define ARP_RENEW_TIME 2

// Plain settings.
extern int SPLIT_TCP_SESSIONS, RELOAD_CONFIG_INTERVAL;
extern float GAP_DIVIDER;
extern char CLIENTS_LOG_FNAME[1000], DNS_STAT_FNAME[1000];
extern u64s ALLOWED_DELAY_SPREAD_TCP, ALLOWED_DELAY_SPREAD_UDP;
extern int IGNORE_DF, CONTROL_SLEEP_INTERVAL;
extern u64s FLUSH_SORT_ADD_TIME_TCP, FLUSH_SORT_ADD_TIME_UDP;
extern float FLUSH_SORT_ADD_K;
extern u64s SESSION_SWITCH_INTERVAL;
extern int DISABLE_AUTO_ROUTE, DROP_OUT_OF_ORDER_TCP, DROP_OUT_OF_ORDER_UDP;
extern u64s RAID_FLUSH_TIMEOUT, FLUSH_SORT_DELAY_MAX, FLUSH_SORT_DELAY_MIN;
extern int ARP_TIMEOUT, USE_DHCP_DNS;
extern int NAT_EXPIRE_DEFAULT, NAT_EXPIRE_TCP, NAT_EXPIRE_TCP_SYN, NAT_EXPIRE_UDP, NAT_EXPIRE_ICMP;
extern float DROPS_FADE, ACTIVE_UPLOAD_START, ACTIVE_UPLOAD_STOP, ALLOWED_DROP_RATIO;
extern int SPARE_SESSIONS, WATCHDOG_TIMER;
extern float SWITCH_MODE_SPEED, SESSION_DELIMITER, SESSION_UNI_VALUE, SWITCH_MODE_THRESHOLD, MAX_MULTI_SPEED;
extern float DROP_SPEED_DECREASE, DROP_SPEED_INCREASE, PREFERRED_RATIO;
extern int PREFERRED_SPEED;
extern float DROPS_SINGLE_DECREASE, DROP_RATIO_THRESHOLD, DROP_RATIO_THRESHOLD_OFF;
extern int SKIP_SORT_BLOCKS, MAX_TCP_MSS;
extern u64s PING_TIMEOUT;
// us: a client record that has not proven its device this long after its
// creation is retired.
extern u64s UNPROVEN_TIMEOUT;
// us: a connection that heard from its current path this recently is not
// moved to another one by a ping from elsewhere.
extern u64s REBIND_HOLD;
// 1: the local TUN device is opened with the kernel's checksum and
// segmentation offloads (large segments read and split here, in-order TCP
// segments merged on write); 0: one plain packet per read and write.
// Read at start-up only.
extern int TUN_OFFLOAD;
// Queues of the local TUN device and of every TUN uplink, each read by a
// thread of its own (devices/tun_queues.h); 1 (default): one queue and one reader, 0:
// one per CPU, at most 4.  Read at start-up only (ahead of the link lines,
// wherever it stands).
extern int TUN_QUEUES;
// 1: TUN uplinks are opened with the kernel's checksum and TCP segmentation
// offloads (large segments read and split back into their tunnel packets,
// TCP checksums of tunnel packets left to the kernel); 0: one plain packet per
// read and write.  Read at start-up only (ahead of the link lines, wherever
// it stands).
extern int UPLINK_OFFLOAD;
extern int AIO_MODE, PIPE_MODE, MAX_SORT_PACKETS, MAX_ALLOWED_GAP, TRACK_MAC;
extern u64s PING_TCP_INTERVAL, PING_UDP_INTERVAL, PING_ICMP_INTERVAL;
extern int MAX_SHORT_PKT_LEN, ENABLE_PEER_TO_PEER;
extern u64s RELOAD_CUSTOMERS_INTERVAL;
extern int MULTI_COUNT, PRINT_INFO, SERVERS_ROUND_ROBIN;
// Downstream link choice: 0 the spare-capacity selection, 1 earliest arrival
// from per-link delivery estimates, 2 bulk packets spread in proportion to
// those estimates (bonding/link_sched.h).
extern int DOWNSTREAM_SCHEDULER;
extern int DOWNSTREAM_EQUALIZE;
// With DOWNSTREAM_SCHEDULER 1: a link on which the client reports random loss
// sends what it carries twice while another link is clean (1), or once (0,
// the default).
extern int DOWNSTREAM_PROTECT;
// Parity blocks towards clients: 0 after every group, 1 only while the
// client reports loss on its links (bonding/raid_adapt.h).
extern int PARITY_MODE;
extern u64s STAT_INFO_INTERVAL, TCP_SYN_RETRY_INTERVAL;
extern char IP_STAT_FNAME[1000], IP_RULES_FNAME[1000], LINK_FILE_PREFIX[1000], IP_STAT_FNAME_INC[1000];
extern u64s TCP_RECONNECT_RETRY_INTERVAL, ACK_INTERVAL;
extern int ENABLE_IP_BROADCAST, RETRY_DO;
extern u64s ACK_INTERVAL_FAST, TIME_CORRECTION_INTERVAL, TIME_CORRECTION_TIMEOUT;
extern int MAX_SESSIONS_THRESHOLD, MIN_SESSIONS_THRESHOLD;
extern u64s PACKETS_MANDATORY_DELAY;
extern int DISABLE_TCP_SEQ_INCREMENT;
extern u64s BLOCK_RETRY_DELAY;

// Compiled-in values without a key, reported in the status document.
extern float LINK_MEASURE_DROPS_LIMIT, UPDATE_LINK_SPEED_FALL_TIME, UPDATE_LINK_SPEED_RISE_TIME;
extern int CHECK_CONN;
// (The header builders' fixed values are in packet/transport.h, the
// reassembly timeout in packet/ip_fragments.h.)
#define DUP_CHECK_TIMEOUT 10000000ULL
#define TCP_DELAY_DEVIATION 2000000ULL

// Prometheus metrics endpoint (first load only); port -1: off.
extern uint32_t SERVER_METRICS_ADDR;
extern int SERVER_METRICS_PORT;
