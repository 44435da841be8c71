// DHCP reply handling under arbitrary input.  Byte 0 picks the form of the
// rest: bit 0 clear, the rest is a DHCP message carried in a UDP datagram
// from port 67 to 68 on an Ethernet-type uplink; bit 0 set, the rest is a
// whole frame (bit 1: on a TUN uplink, a bare IP packet).  The frame lives in
// a buffer of exactly its size, so any read beyond it is caught.  After each
// input: any REQUEST written is a well-formed 249..261-byte message, and an
// ACK changes at most the links of the device it came in on.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "config/settings.h"
#include "devices/dhcp.h"
#include "devices/qln_link.h"
#include "devices/qln_tun.h"
#include "packet/ip_processing.h"

#define CHECK(c)           \
    do {                   \
        if (!(c)) abort(); \
    } while (0)

static int peer = -1;

static void setup() {
    int sv[2];
    CHECK(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv) == 0);
    tun_pool[0].fd = sv[0];
    tun_pool[0].mac = 0x0000D4D3D2D1D002ULL;
    peer = sv[1];
    max_tun = 2;
    tun_pool[1].fd = -1;
    AIO_MODE = 0;
    for (int i = 0; i < 3; i++) {
        qln_links[i].tun = i == 2 ? 1 : 0;
        qln_links[i].link_type = i == 1 ? LINK_TYPE_TUN : LINK_TYPE_TAP;
    }
    max_links = 3;
}

// Ethernet + IPv4 + UDP 67 -> 68 around msg.
static std::vector<uint8_t> wrap(const uint8_t *msg, size_t n) {
    std::vector<uint8_t> f(14 + 28 + n, 0);
    memcpy(&f[0], &tun_pool[0].mac, 6);
    f[6] = 0x02, f[11] = 0x01;
    f[12] = 0x08, f[13] = 0x00;
    uint8_t *ip = &f[14];
    size_t total = 28 + n;
    ip[0] = 0x45, ip[2] = (uint8_t)(total >> 8), ip[3] = (uint8_t)total, ip[8] = 64, ip[9] = 17;
    ip[12] = 10, ip[15] = 1;
    memset(ip + 16, 0xff, 4);
    ip[20] = 0, ip[21] = 67, ip[22] = 0, ip[23] = 68;
    ip[24] = (uint8_t)((n + 8) >> 8), ip[25] = (uint8_t)(n + 8);
    memcpy(ip + 28, msg, n);
    return f;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool ready = (setup(), true);
    (void)ready;
    if (size < 1 || size > 4096) return 0;
    const uint8_t mode = data[0];
    std::vector<uint8_t> frame = (mode & 1) ? std::vector<uint8_t>(data + 1, data + size) : wrap(data + 1, size - 1);
    const bool tun = (mode & 3) == 3;
    tun_pool[0].link_type = tun ? LINK_TYPE_TUN : LINK_TYPE_TAP;
    uint8_t *buf = (uint8_t *)malloc(frame.size() ? frame.size() : 1);
    memcpy(buf, frame.data(), frame.size());
    IP_ETH_INFO info;
    int r =
        tun ? process_ip_pkt(buf, (int)frame.size(), &info, 0) : process_eth_pkt_ext(buf, (int)frame.size(), &info, 0);
    uint32_t other_local = qln_links[2].local_address, tun_link_local = qln_links[1].local_address;
    if (r == 17 && info.src_port == 67 && info.dst_port == 68) Process_DHCP_Pkt(0, &info, buf, (int)frame.size());
    free(buf);
    CHECK(qln_links[2].local_address == other_local);     // another device's link
    CHECK(qln_links[1].local_address == tun_link_local);  // a TUN link
    uint8_t out[2048];
    ssize_t n;
    while ((n = recv(peer, out, sizeof(out), MSG_DONTWAIT)) > 0) {
        size_t head = tun ? 28 : 14 + 28;
        CHECK((size_t)n >= head + 249 && (size_t)n <= head + 261);
        const uint8_t *m = out + head;
        CHECK(m[0] == 1 && m[1] == 1 && m[2] == 6);
        CHECK(m[240] == 53 && m[241] == 1 && m[242] == 3);
        CHECK(out[n - 1] == 255);
    }
    return 0;
}
