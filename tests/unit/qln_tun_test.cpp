// Uplink device writes (by link type, ring or blocking), the local write path
// with its relay pipes and shared ring, and the MTU correction of the local
// interfaces.  Device descriptors are socket pairs or pipes where the test
// reads back exactly what was written, and real TUN/TAP/veth interfaces in a
// private namespace where the kernel's behaviour matters.
#include "devices/qln_tun.h"

#include <linux/if_packet.h>
#include <net/if.h>
#include <pthread.h>
#include <sys/resource.h>

#include <atomic>
#include <thread>

#include "config/settings.h"
#include "devices_fixture.h"
#include "runtime/globals.h"
#include "support/packet_builders.h"

namespace {

using pb::Bytes;

struct SeqPair {
    int dev = -1, peer = -1;  // dev: the "device" descriptor; peer reads it back
    SeqPair() {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv) == 0) dev = sv[0], peer = sv[1];
    }
    ~SeqPair() {
        if (dev >= 0) close(dev);
        if (peer >= 0) close(peer);
    }
};

Bytes frame_with_header(int total, uint8_t seed) {
    Bytes b = pb::payload_bytes(total, seed);
    return b;
}

int pipe_buf_count() {
    pthread_spin_lock(&tun_spinlock);
    int v = COUNT_PIPE_BUF;
    pthread_spin_unlock(&tun_spinlock);
    return v;
}

// A pipe whose buffer is full: a blocking write to w waits until r is read.
struct FullPipe {
    int r = -1, w = -1, filler = 0;
    FullPipe() {
        int p[2];
        if (pipe(p) != 0) return;
        r = p[0], w = p[1];
        fcntl(w, F_SETPIPE_SZ, 4096);
        int fl = fcntl(w, F_GETFL);
        fcntl(w, F_SETFL, fl | O_NONBLOCK);
        uint8_t junk[512];
        memset(junk, 0xEE, sizeof(junk));
        for (int i = 0; i < 1000; i++) {
            ssize_t n = write(w, junk, sizeof(junk));
            if (n <= 0) break;
            filler += (int)n;
        }
        fcntl(w, F_SETFL, fl);
    }
    ~FullPipe() {
        close(r);
        close(w);
    }
    // Reads exactly n bytes (bounded in time).
    Bytes read_n(int n) {
        Bytes out;
        uint8_t b[8192];
        while ((int)out.size() < n) {
            int want = std::min<int>(sizeof(b), n - (int)out.size());
            int got = read_within(r, b, want, 3000);
            if (got <= 0) break;
            out.insert(out.end(), b, b + got);
        }
        return out;
    }
};

}  // namespace

// write_tun: TUN and point-to-point devices take the packet behind the 14-byte
// header, TAP devices the whole frame; a closed or unknown device nothing.
TEST(WriteTun, HeaderKeptOrStrippedByLinkType) {
    struct Row {
        int type, aio, fd_open, len;
        int sent_from;  // offset of the bytes that reach the device; -1 none
    } rows[] = {
        {LINK_TYPE_TUN, 1, 1, 100, 14},
        {LINK_TYPE_TUN, 0, 1, 100, 14},
        {LINK_TYPE_RAW_PTP, 1, 1, 100, 14},
        {LINK_TYPE_RAW_PTP, 0, 1, 100, 14},
        {LINK_TYPE_TAP, 1, 1, 100, 0},
        {LINK_TYPE_TAP, 0, 1, 100, 0},
        {LINK_TYPE_TUN, 1, 1, 3000, 14},
        {LINK_TYPE_TAP, 1, 1, 3000, 0},
        {LINK_TYPE_TUN, 1, 0, 100, -1},
        {LINK_TYPE_TAP, 1, 0, 100, -1},
        {7, 1, 1, 100, -1},
        {LINK_TYPE_TUN, 1, 1, 10, -1},
    };
    int n = 0;
    for (const Row &r : rows) {
        SCOPED_TRACE("row " + std::to_string(n++));
        SeqPair sp;
        ASSERT_GE(sp.dev, 0);
        QLN_TUN &t = tun_pool[0];
        t.fd = r.fd_open ? sp.dev : -1;
        t.link_type = r.type;
        AIO_MODE = r.aio;
        Bytes f = frame_with_header(r.len, (uint8_t)n);
        int ret = t.write_tun(f.data(), r.len);
        uint8_t back[4096];
        if (r.sent_from < 0) {
            EXPECT_EQ(ret, 0);
            EXPECT_EQ(read_within(sp.peer, back, sizeof(back), 100), -1);
            continue;
        }
        EXPECT_EQ(ret, r.len - r.sent_from);
        int got = read_within(sp.peer, back, sizeof(back));
        ASSERT_EQ(got, r.len - r.sent_from);
        EXPECT_EQ(Bytes(back, back + got), Bytes(f.begin() + r.sent_from, f.end()));
    }
}

// Below TUN_AIO_BUF with AIO_MODE set the packet goes into the ring and the
// call reports its length at once, whatever the device later does with it; a
// packet of TUN_AIO_BUF bytes or more, or AIO_MODE 0, is a blocking write
// whose own result comes back (here the error of a closed descriptor).
TEST(WriteFd, RingOrBlockingBySizeAndMode) {
    struct Row {
        int len, aio, expect;
    } rows[] = {{1999, 1, 1999}, {2047, 1, 2047}, {2048, 1, -1}, {4000, 1, -1}, {100, 0, -1}};
    int closed_fd = open("/dev/null", O_WRONLY);
    ASSERT_GE(closed_fd, 0);
    close(closed_fd);
    Bytes f = pb::payload_bytes(4000);
    for (const Row &r : rows) {
        SCOPED_TRACE(r.len);
        QLN_TUN &t = tun_pool[1];
        t.fd = closed_fd;
        AIO_MODE = r.aio;
        EXPECT_EQ(t.write_fd(f.data(), r.len), r.expect);
    }
}

// The ring has 512 slots: the 513th short write reuses slot 0 and first waits
// until the write issued from it has completed, so a packet still in flight
// is never overwritten.  The device is a pipe kept full, so the first
// asynchronous write cannot complete until the test reads.
TEST(WriteFd, Write513ReusesSlotZeroAfterItCompleted) {
    AIO_MODE = 1;
    FullPipe dev;
    ASSERT_GT(dev.filler, 0);
    QLN_TUN &t = tun_pool[2];
    t.fd = dev.w;
    t.link_type = LINK_TYPE_TAP;
    const int len = 64;
    std::vector<Bytes> sent;
    for (int i = 0; i < TUN_AIO_QUEUE; i++) {
        sent.push_back(pb::payload_bytes(len, (uint8_t)i));
        ASSERT_EQ(t.write_fd(sent.back().data(), len), len);
    }
    EXPECT_EQ(t.tun_aio_index, 0);
    sent.push_back(pb::payload_bytes(len, 0xA5));
    std::atomic<int> done{0};
    std::thread th([&] {
        t.write_fd(sent.back().data(), len);
        done = 1;
    });
    usleep(200000);
    EXPECT_EQ(done.load(), 0) << "slot 0 was reused while its write was still pending";
    Bytes back = dev.read_n(dev.filler + (TUN_AIO_QUEUE + 1) * len);
    th.join();
    EXPECT_EQ(done.load(), 1);
    EXPECT_EQ(t.tun_aio_index, 1);
    ASSERT_EQ((int)back.size(), dev.filler + (TUN_AIO_QUEUE + 1) * len);
    for (int i = 0; i <= TUN_AIO_QUEUE; i++) {
        Bytes got(back.begin() + dev.filler + i * len, back.begin() + dev.filler + (i + 1) * len);
        ASSERT_EQ(got, sent[i]) << "packet " << i;
    }
}

// A packet written through the ring to a real TUN device is delivered by the
// kernel: here to a UDP socket on the device's address.  The large packet
// takes the blocking path and arrives as well.
TEST(WriteFd, TunDeviceDeliversRingAndBlockingWrites) {
    REQUIRE_PRIVATE_NETNS();
    int fd = test_open_tuntap("bht0", false);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(sh("ip addr add 10.77.0.1/24 dev bht0"), 0);
    ASSERT_EQ(sh("ip link set bht0 up"), 0);
    int u = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(4000);
    a.sin_addr.s_addr = pb::ip4(10, 77, 0, 1);
    ASSERT_EQ(bind(u, (struct sockaddr *)&a, sizeof(a)), 0);
    QLN_TUN &t = tun_pool[0];
    t.fd = fd;
    t.link_type = LINK_TYPE_TUN;
    AIO_MODE = 1;
    pb::Ip ip;
    ip.src = pb::ip4(10, 77, 0, 2);
    ip.dst = pb::ip4(10, 77, 0, 1);
    for (int payload : {1999 - 28, 3000}) {
        SCOPED_TRACE(payload);
        Bytes pkt = pb::udp(ip, 5000, 4000, pb::payload_bytes(payload, 7));
        Bytes frame(14, 0);
        frame.insert(frame.end(), pkt.begin(), pkt.end());
        EXPECT_EQ(t.write_tun(frame.data(), (int)frame.size()), (int)pkt.size());
        uint8_t back[8192];
        int got = read_within(u, back, sizeof(back));
        ASSERT_EQ(got, payload);
        EXPECT_EQ(Bytes(back, back + got), pb::payload_bytes(payload, 7));
    }
    close(u);
}

// A raw Ethernet device sends the whole frame on its interface, by sendto
// (AIO_MODE 0 or a long frame) or through the ring; the peer of the veth pair
// sees it byte for byte.
TEST(WriteRaw, FrameLeavesOnTheBoundInterface) {
    REQUIRE_PRIVATE_NETNS();
    ASSERT_TRUE(make_veth("bhra", "bhrb"));
    // Room for the frame that is too long for the ring.
    ASSERT_EQ(sh("ip link set bhra mtu 4000"), 0);
    ASSERT_EQ(sh("ip link set bhrb mtu 4000"), 0);
    int s = open_capture("bhra");
    int cap = open_capture("bhrb");
    ASSERT_GE(s, 0);
    ASSERT_GE(cap, 0);
    QLN_TUN &t = tun_pool[3];
    t.fd = s;
    t.if_index = (int)if_nametoindex("bhra");
    t.link_type = LINK_TYPE_RAW_ETH;
    pb::Mac dst = {0x02, 1, 2, 3, 4, 5}, src = {0x02, 9, 8, 7, 6, 5};
    struct Row {
        int aio, payload;
    } rows[] = {{0, 200}, {1, 200}, {1, 2100}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.payload);
        AIO_MODE = r.aio;
        Bytes f = pb::eth(dst, src, 0x0800, pb::payload_bytes(r.payload, (uint8_t)r.payload));
        EXPECT_EQ(t.write_tun(f.data(), (int)f.size()), (int)f.size());
        uint8_t back[4096];
        int got = capture_frame(cap, back, sizeof(back));
        ASSERT_EQ(got, (int)f.size());
        EXPECT_EQ(Bytes(back, back + got), f);
    }
}

// write_tap without a relay pipe: through the shared ring (set up on first
// use) or directly; a zero-length packet writes and counts nothing.
TEST(WriteTap, DirectAndRingWithoutPipe) {
    SeqPair sp;
    uint64_t tap_time = TAP_USED_TIME_CURR;
    AIO_MODE = 1;
    Bytes p = pb::payload_bytes(300, 3);
    write_tap(sp.dev, p.data(), 0);
    EXPECT_EQ(aio_index, -1);
    uint8_t back[4096];
    EXPECT_EQ(read_within(sp.peer, back, sizeof(back), 100), -1);
    EXPECT_EQ(TAP_USED_TIME_CURR, tap_time);

    write_tap(sp.dev, p.data(), (int)p.size());
    EXPECT_EQ(aio_index, 1);
    ASSERT_EQ(read_within(sp.peer, back, sizeof(back)), 300);
    EXPECT_EQ(Bytes(back, back + 300), p);

    AIO_MODE = 0;
    Bytes big = pb::payload_bytes(MAX_AIO_BUF + 10, 4);
    write_tap(sp.dev, big.data(), (int)big.size());
    ASSERT_EQ(read_within(sp.peer, back, sizeof(back)), (int)big.size());
    EXPECT_EQ(Bytes(back, back + big.size()), big);
    EXPECT_EQ(aio_index, 1);
    EXPECT_EQ(pipe_buf_count(), 0);
}

// Two threads that write for the first time together set the shared ring up
// once and lose no packet.
TEST(WriteTap, ConcurrentFirstUseOfTheSharedRing) {
    AIO_MODE = 1;
    SeqPair a, b;
    const int per = 100;
    pthread_barrier_t bar;
    pthread_barrier_init(&bar, nullptr, 2);
    auto writer = [&](int fd, uint8_t seed) {
        pthread_barrier_wait(&bar);
        for (int i = 0; i < per; i++) {
            Bytes p = pb::payload_bytes(120, (uint8_t)(seed + i));
            write_tap(fd, p.data(), (int)p.size());
        }
    };
    std::thread ta(writer, a.dev, 0), tb(writer, b.dev, 100);
    ta.join();
    tb.join();
    for (auto [sp, seed] : {std::pair<SeqPair *, int>{&a, 0}, {&b, 100}}) {
        for (int i = 0; i < per; i++) {
            uint8_t back[512];
            ASSERT_EQ(read_within(sp->peer, back, sizeof(back)), 120);
            ASSERT_EQ(Bytes(back, back + 120), pb::payload_bytes(120, (uint8_t)(seed + i))) << i;
        }
    }
    EXPECT_EQ(aio_index, 2 * per);
}

// The shared ring wraps after 2048 slots: the 2049th packet reuses slot 0
// once the first write is done, and every packet arrives in order.
TEST(WriteTap, SharedRingWrapsAfter2048) {
    AIO_MODE = 1;
    SeqPair sp;
    const int total = MAX_AIO_QUEUE + 1;
    std::atomic<int> got{0}, bad{0};
    std::thread reader([&] {
        uint8_t back[128];
        for (int i = 0; i < total; i++) {
            if (read_within(sp.peer, back, sizeof(back), 5000) != 40) break;
            if (Bytes(back, back + 40) != pb::payload_bytes(40, (uint8_t)i)) bad++;
            got++;
        }
    });
    for (int i = 0; i < total; i++) {
        Bytes p = pb::payload_bytes(40, (uint8_t)i);
        write_tap(sp.dev, p.data(), 40);
    }
    reader.join();
    EXPECT_EQ(got.load(), total);
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(aio_index, 1);
}

// With the TUN relay running, packets for tun_fd go into its pipe and
// COUNT_PIPE_BUF counts them until the relay has written them to the device;
// a packet for another descriptor is written directly and not counted.
TEST(WriteTap, RelayPipeCountsPacketsUntilWritten) {
    AIO_MODE = 0;
    FullPipe dev;
    ASSERT_GT(dev.filler, 0);
    tun_fd = dev.w;
    fd_pipe_tun[2] = dev.w;
    pthread_t th;
    ASSERT_EQ(pthread_create(&th, nullptr, Thread_Pipe, fd_pipe_tun), 0);
    pthread_detach(th);
    ASSERT_TRUE(eventually([] { return __atomic_load_n(&fd_pipe_tun[1], __ATOMIC_ACQUIRE) > 0; }));
    EXPECT_GE(fcntl(fd_pipe_tun[1], F_GETPIPE_SZ), PIPE_REQUESTED_SIZE);

    std::vector<Bytes> sent;
    for (int i = 0; i < 3; i++) {
        sent.push_back(pb::payload_bytes(200, (uint8_t)(i + 1)));
        write_tap(tun_fd, sent.back().data(), 200);
    }
    // The relay is stuck writing the first packet into the full device.
    usleep(100000);
    EXPECT_EQ(pipe_buf_count(), 3);

    SeqPair other;
    Bytes o = pb::payload_bytes(50, 9);
    write_tap(other.dev, o.data(), 50);
    uint8_t back[512];
    ASSERT_EQ(read_within(other.peer, back, sizeof(back)), 50);
    EXPECT_EQ(pipe_buf_count(), 3);

    Bytes all = dev.read_n(dev.filler + 600);
    ASSERT_EQ((int)all.size(), dev.filler + 600);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(Bytes(all.begin() + dev.filler + 200 * i, all.begin() + dev.filler + 200 * (i + 1)), sent[i]);
    EXPECT_TRUE(eventually([] { return pipe_buf_count() == 0; }));
}

// A packet longer than a pipe packet can hold (PIPE_BUF) would come out of the
// relay in pieces; it reaches the device whole instead.
TEST(WriteTap, PacketLongerThanPipeBufArrivesWhole) {
    AIO_MODE = 1;
    SeqPair dev;
    tap_fd = dev.dev;
    fd_pipe_tap[2] = dev.dev;
    pthread_t th;
    ASSERT_EQ(pthread_create(&th, nullptr, Thread_Pipe, fd_pipe_tap), 0);
    pthread_detach(th);
    ASSERT_TRUE(eventually([] { return __atomic_load_n(&fd_pipe_tap[1], __ATOMIC_ACQUIRE) > 0; }));
    for (int len : {1500, PIPE_BUF, PIPE_BUF + 1, 9000}) {
        SCOPED_TRACE(len);
        Bytes p = pb::payload_bytes(len, (uint8_t)len);
        write_tap(tap_fd, p.data(), len);
        uint8_t back[16384];
        ASSERT_EQ(read_within(dev.peer, back, sizeof(back)), len);
        EXPECT_EQ(Bytes(back, back + len), p);
    }
    EXPECT_TRUE(eventually([] { return pipe_buf_count() == 0; }));
}

// When the relay's pipe cannot be created the thread ends with both ends -1
// and write_tap writes to the device directly.
TEST(WriteTap, NoPipeMeansDirectWrites) {
    SeqPair dev;
    fd_pipe_nat[2] = dev.dev;
    nat_fd = dev.dev;
    struct rlimit old, tight;
    getrlimit(RLIMIT_NOFILE, &old);
    tight = old;
    tight.rlim_cur = (rlim_t)(std::max(dev.dev, dev.peer) + 1);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    // Every descriptor below the limit is taken, so pipe2 fails.
    std::vector<int> hold;
    for (int i = 0; i < 1000; i++) {
        int d = open("/dev/null", O_RDONLY);
        if (d < 0) break;
        hold.push_back(d);
    }
    Thread_Pipe(fd_pipe_nat);
    for (int d : hold) close(d);
    setrlimit(RLIMIT_NOFILE, &old);
    EXPECT_EQ(fd_pipe_nat[0], -1);
    EXPECT_EQ(fd_pipe_nat[1], -1);
    AIO_MODE = 0;
    Bytes p = pb::payload_bytes(77, 1);
    write_tap(nat_fd, p.data(), 77);
    uint8_t back[128];
    ASSERT_EQ(read_within(dev.peer, back, sizeof(back)), 77);
    EXPECT_EQ(pipe_buf_count(), 0);
}

namespace {
int iface_mtu(const char *name) {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
    int r = ioctl(s, SIOCGIFMTU, &ifr);
    close(s);
    return r < 0 ? -1 : ifr.ifr_mtu;
}
}  // namespace

// The MTU only goes down, to a multiple of 8 of the announced value taken as
// 16 bits, within 504 .. 1503; the TAP interface gets 16 bytes less, the NAT
// interface is never touched; DISABLE_MTU_CORRECTION keeps the interfaces.
TEST(SetInterfaceMtu, OnlyLowersWithinRange) {
    REQUIRE_PRIVATE_NETNS();
    int tunfd = test_open_tuntap("bhmtun", false), tapfd = test_open_tuntap("bhmtap", true),
        natfd = test_open_tuntap("bhmnat", false);
    ASSERT_GE(tunfd, 0);
    ASSERT_GE(tapfd, 0);
    ASSERT_GE(natfd, 0);
    strcpy(tun_interface, "bhmtun");
    strcpy(tap_interface, "bhmtap");
    strcpy(nat_interface, "bhmnat");
    tun_fd = tunfd, tap_fd = tapfd, nat_fd = natfd;
    INTERFACE_MTU = 1500;
    struct Row {
        int arg, disable;
        int mtu, tun, tap;  // after the call
    } rows[] = {
        {1460, 0, 1456, 1456, 1440}, {1500, 0, 1456, 1456, 1440}, {503, 0, 1456, 1456, 1440},
        {1504, 0, 1456, 1456, 1440}, {1457, 0, 1456, 1456, 1440}, {65536 + 1400, 0, 1400, 1400, 1384},
        {1300, 1, 1296, 1400, 1384}, {504, 0, 504, 504, 488},     {-1, 0, 504, 504, 488},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.arg);
        DISABLE_MTU_CORRECTION = r.disable;
        Set_Interface_MTU(r.arg);
        EXPECT_EQ(INTERFACE_MTU, r.mtu);
        EXPECT_EQ(iface_mtu("bhmtun"), r.tun);
        EXPECT_EQ(iface_mtu("bhmtap"), r.tap);
        EXPECT_EQ(iface_mtu("bhmnat"), 1500);
    }
}

TEST(SetInterfaceMtu, PrintsTheNewValueWhenAsked) {
    INTERFACE_MTU = 1500;
    PRINT_INFO = 1;
    testing::internal::CaptureStdout();
    Set_Interface_MTU(1460);
    Set_Interface_MTU(1600);
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "set MTU=1456\n");
}

// Unicast, locally administered, six bytes; not the same twice in a row.
TEST(GenerateMac, UnicastLocallyAdministered) {
    uint64_t prev = 0;
    for (int i = 0; i < 64; i++) {
        uint64_t m = Generate_MAC();
        uint8_t b[8];
        memcpy(b, &m, 8);
        EXPECT_EQ(b[0] & 1, 0);
        EXPECT_EQ(b[0] & 2, 2);
        EXPECT_EQ(b[6] | b[7], 0);
        EXPECT_NE(m, prev);
        prev = m;
    }
}
