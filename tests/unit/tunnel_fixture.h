// Fixture of the client-registry and ping tests: server uplink 0 is a TUN
// device whose descriptor is one end of a SOCK_SEQPACKET pair, so every
// packet the server sends on it can be read back whole; helpers build the
// outer dissection of a client's packet and its ping, and parse the answers.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "../../tools/peer/demo_key.h"
#include "config/settings.h"
#include "devices/qln_link.h"
#include "devices/qln_tun.h"
#include "packet/ip_processing.h"
#include "runtime/definitions.h"
#include "runtime/globals.h"
#include "support/fake_clock.h"
#include "support/packet_builders.h"
#include "tunnel/ecc.h"
#include "tunnel/server.h"

namespace tf {

const uint32_t SERVER_ADDR = 0x0100000A;  // 10.0.0.1 in network order
const uint32_t CLIENT_ADDR = 0x0200A8C0;  // 192.168.0.2
const uint32_t TUN_ADDR = 0x010010AC;     // 172.16.0.1, the server's tunnel address
const uint16_t SERVER_PORT = 5000;
const uint16_t CLIENT_PORT = 40000;
const uint64_t CLIENT_ID = 0x1122334455667788ULL;

// Dissection of a client's packet arriving over `proto` (6 or 17).
inline IP_ETH_INFO outer(int proto = 17, uint16_t client_port = CLIENT_PORT, uint32_t client_addr = CLIENT_ADDR) {
    IP_ETH_INFO info;
    info.ip_proto = proto;
    info.src_addr = client_addr;
    info.dst_addr = SERVER_ADDR;
    info.src_port = client_port;
    info.dst_port = SERVER_PORT;
    if (proto == 6) {
        info.sid = 0x10203040;  // client's sequence number
        info.did = 0x50607080;  // what it acknowledges of ours
    }
    return info;
}

struct Ping {
    PING_PKT p;
    uint8_t sign[RAND_SIGN_LEN];
    int len = QLN_MIN_LEN_PING;

    explicit Ping(int cmd = QLN_CMD_PING, int link = 0, uint64_t id = CLIENT_ID, uint64_t auth = 0x00010027) {
        memset(&p, 0, sizeof(p));
        memset(sign, 0, sizeof(sign));
        p.cmd = (uint8_t)cmd;
        p.link = (uint8_t)link;
        p.client_id = id;
        p.ts_send = 5000000;
        p.sq_raid = 77;
        const uint8_t addr[4] = {10, 1, 2, 3};  // the client's tunnel address, network order
        memcpy(&p.ip_addr, addr, 4);
        p.AUTH = auth;
    }
    // Appends the device signature of RAND_SIGN made with the published demo key.
    Ping &signed_demo() {
        EXPECT_EQ(1, ECC_Sign(DEMO_ECC_PRIVATE_KEY, sizeof(DEMO_ECC_PRIVATE_KEY), DEMO_ECC_PUBLIC_KEY, RAND_SIGN,
                              sizeof(RAND_SIGN), sign));
        len = QLN_LEN_PING_SIGNED;
        return *this;
    }
    std::vector<uint8_t> bytes() const {
        std::vector<uint8_t> b(QLN_LEN_PING_SIGNED);
        memcpy(b.data(), &p, sizeof(p));
        memcpy(b.data() + sizeof(p), sign, sizeof(sign));
        b.resize(len);
        return b;
    }
};

// One packet the server wrote on the uplink, split into its layers.
struct Sent {
    std::vector<uint8_t> ip;  // the whole IPv4 packet
    int proto = 0;
    int hdr = 0;  // IPv4 + transport header length
    const uint8_t *payload() const { return ip.data() + hdr; }
    int payload_len() const { return (int)ip.size() - hdr; }
    PING_PKT ping() const {
        PING_PKT p;
        memset(&p, 0, sizeof(p));
        if (payload_len() >= (int)sizeof(p)) memcpy(&p, payload(), sizeof(p));
        return p;
    }
};

struct Uplink {
    int sv[2] = {-1, -1};

    void open() {
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv));
        fcntl(sv[1], F_SETFL, fcntl(sv[1], F_GETFL) | O_NONBLOCK);
        AIO_MODE = 0;
        tun_pool[0].fd = sv[0];
        tun_pool[0].link_type = LINK_TYPE_TUN;
        if (max_tun < 1) max_tun = 1;
        qln_links[0].tun = 0;
        qln_links[0].link_type = LINK_TYPE_TUN;
        if (max_links < 1) max_links = 1;
        main_tun_addr = TUN_ADDR;
    }
    std::vector<Sent> take() {
        std::vector<Sent> out;
        uint8_t buf[65536];
        for (int i = 0; i < 10000; i++) {
            ssize_t n = recv(sv[1], buf, sizeof(buf), MSG_DONTWAIT);
            if (n < 0) break;
            Sent s;
            s.ip.assign(buf, buf + n);
            if (n >= 20) {
                s.proto = buf[9];
                s.hdr = 20 + (s.proto == 6 ? 20 : 8);
            }
            out.push_back(s);
        }
        return out;
    }
    ~Uplink() {
        tun_pool[0].fd = -1;
        for (int fd : sv)
            if (fd >= 0) close(fd);
    }
};

inline void ping(const Ping &p, const IP_ETH_INFO &info_in, int total_len = 0) {
    IP_ETH_INFO info = info_in;
    std::vector<uint8_t> b = p.bytes();
    int transport = info.ip_proto == 6 ? 40 : 28;
    if (total_len == 0) total_len = (int)b.size() + transport;
    if (p.p.cmd == QLN_CMD_PING_RESP)
        Process_Ping_Resp(0, &info, b.data(), (int)b.size(), total_len);
    else
        Process_Ping(0, &info, b.data(), (int)b.size(), total_len);
}

inline std::string read_file(const std::string &path) {
    std::string s;
    FILE *f = fopen(path.c_str(), "r");
    if (f == nullptr) return s;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) s.append(buf, n);
    fclose(f);
    return s;
}

// A private directory for files a test writes; removed with its contents.
struct TempDir {
    std::string path;
    TempDir() {
        char t[] = "/tmp/braidhub-registry-XXXXXX";
        if (mkdtemp(t) != nullptr) path = t;
    }
    std::string file(const char *name) const { return path + "/" + name; }
    ~TempDir() {
        if (!path.empty()) {
            std::string cmd = "rm -rf '" + path + "'";
            if (system(cmd.c_str()) != 0) {
            }
        }
    }
};

inline void write_file(const std::string &path, const std::string &text) {
    FILE *f = fopen(path.c_str(), "w");
    ASSERT_NE(nullptr, f);
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
}

// The client's answer to RND for a users-file key.
inline uint64_t key_answer(const char *key, uint64_t RND) {
    uint64_t h = md5_hash_64(key, (int)strlen(key));
    uint8_t both[16];
    for (int i = 0; i < 8; i++) {  // both halves little-endian on the wire of the hash input
        both[i] = (uint8_t)(h >> (8 * i));
        both[8 + i] = (uint8_t)(RND >> (8 * i));
    }
    return md5_hash_64(both, 16);
}

// Little-endian field readers for byte-exact checks.
inline uint64_t le64(const uint8_t *p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--) v = v << 8 | p[i];
    return v;
}
inline uint32_t le32(const uint8_t *p) { return (uint32_t)p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }
inline uint16_t le16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }

}  // namespace tf
