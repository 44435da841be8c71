// ARP handling under arbitrary frames on an Ethernet-type uplink.  The frame
// lives in a buffer of exactly its size, so any read beyond it is caught.
// Two links on the device hold the same address and gateway, a third is a
// TUN link: after each input every answer written is a 42-byte ARP reply from
// a link's MAC, at most one per matching link, and the TUN link never learns.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "config/settings.h"
#include "devices/arp.h"
#include "devices/qln_link.h"
#include "devices/qln_tun.h"
#include "packet/ip_processing.h"

#define CHECK(c)           \
    do {                   \
        if (!(c)) abort(); \
    } while (0)

static int peer = -1;
static const uint32_t LOCAL = 0x0200000a, GW = 0x0100000a;  // 10.0.0.2, 10.0.0.1

static void setup() {
    int sv[2];
    CHECK(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv) == 0);
    tun_pool[0].fd = sv[0];
    tun_pool[0].link_type = LINK_TYPE_TAP;
    peer = sv[1];
    max_tun = 1;
    AIO_MODE = 0;
    for (int i = 0; i < 3; i++) {
        qln_links[i].tun = 0;
        qln_links[i].link_type = i == 2 ? LINK_TYPE_TUN : LINK_TYPE_TAP;
        qln_links[i].local_address = LOCAL;
        qln_links[i].tap_gw_addr = GW;
        qln_links[i].tap_mac = 0x0000010000aa02ULL + ((uint64_t)i << 40);
    }
    max_links = 3;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool ready = (setup(), true);
    (void)ready;
    if (size > 4096) return 0;
    uint8_t *buf = (uint8_t *)malloc(size ? size : 1);
    memcpy(buf, data, size);
    IP_ETH_INFO info;
    process_eth_pkt_ext(buf, (int)size, &info, 0);
    if (info.eth_proto == 0x0806) Process_ARP_Pkt(0, &info, buf, (int)size);
    free(buf);
    CHECK(qln_links[2].gw_mac == 0);
    uint8_t out[256];
    ssize_t n;
    int answers = 0;
    while ((n = recv(peer, out, sizeof(out), MSG_DONTWAIT)) > 0) {
        answers++;
        CHECK(n == 42);
        CHECK(out[12] == 0x08 && out[13] == 0x06 && out[20] == 0 && out[21] == 2);
        uint32_t spa;
        memcpy(&spa, out + 28, 4);
        CHECK(spa == LOCAL);
        CHECK(memcmp(out + 6, out + 22, 6) == 0);
    }
    CHECK(answers <= 2);
    return 0;
}
