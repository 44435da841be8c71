// Deferred device writes: what a thread with an open batch writes leaves only
// when the batch flushes, each device's packets in the order they were made
// by whichever thread, counted; what does not fit leaves at once but never
// overtakes; and a full queue makes room by itself.  Devices are socket pairs that give back exactly what was written.
#include "devices/write_batch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stddef.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "config/settings.h"
#include "devices/qln_tun.h"
#include "runtime/globals.h"
#include "support/packet_builders.h"

namespace {

using pb::Bytes;

struct Pair {
    int dev = -1, peer = -1;  // dev: written by the code under test; peer: read back
    Pair() {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv) == 0) dev = sv[0], peer = sv[1];
        fcntl(peer, F_SETFL, O_NONBLOCK);
    }
    ~Pair() {
        close(dev);
        close(peer);
    }
    // Every packet waiting on the peer end, oldest first.
    std::vector<Bytes> drain() const {
        std::vector<Bytes> out;
        uint8_t b[65536];
        for (;;) {
            ssize_t n = recv(peer, b, sizeof(b), 0);
            if (n < 0) break;
            out.emplace_back(b, b + n);
        }
        return out;
    }
};

struct WriteBatchTest : ::testing::Test {
    static WRITE_BATCH wb;
    void SetUp() override {
        AIO_MODE = 1;  // the batch takes precedence over the ring
        Write_Batch_Open(&wb);
    }
    void TearDown() override { Write_Batch_Open(nullptr); }
};
WRITE_BATCH WriteBatchTest::wb;

// Local and uplink writes of one burst wait for the flush, then leave with
// each device's packets in the order they were made; the ring is not
// touched.  A packet too long for a slot leaves at once, but only after the
// packets queued before it on the same device.
TEST_F(WriteBatchTest, WritesLeaveAtTheFlushInOrder) {
    Pair local, uplink;
    QLN_TUN &t = tun_pool[1];
    t.fd = uplink.dev;
    t.link_type = LINK_TYPE_TAP;
    const int ring_before = t.tun_aio_index;
    std::vector<Bytes> to_local, to_uplink;
    for (int i = 0; i < 5; i++) {
        to_local.push_back(pb::payload_bytes(100 + i, (uint8_t)i));
        write_tap(local.dev, to_local.back().data(), (int)to_local.back().size());
        to_uplink.push_back(pb::payload_bytes(1400 - i, (uint8_t)(50 + i)));
        EXPECT_EQ(t.write_fd(to_uplink.back().data(), (int)to_uplink.back().size()), 1400 - i);
    }
    EXPECT_TRUE(local.drain().empty());
    EXPECT_TRUE(uplink.drain().empty());
    EXPECT_EQ(Write_Batch_Flush(), 10);
    EXPECT_EQ(local.drain(), to_local);
    EXPECT_EQ(uplink.drain(), to_uplink);
    EXPECT_EQ(t.tun_aio_index, ring_before);
    EXPECT_EQ(Write_Batch_Flush(), 0) << "nothing is written twice";

    Bytes small = pb::payload_bytes(90, 1), big = pb::payload_bytes(WRITE_BATCH_SLOT_LEN + 1, 9);
    write_tap(local.dev, small.data(), (int)small.size());
    write_tap(local.dev, big.data(), (int)big.size());
    EXPECT_EQ(local.drain(), (std::vector<Bytes>{small, big}));
    t.fd = -1;
}

// A writer without a batch of its own (the control loop releasing packets)
// drains the device's queue at once: its packet leaves after the ones a
// burst thread queued before it, never ahead of them.
TEST_F(WriteBatchTest, WriterWithoutBatchKeepsTheOrder) {
    Pair d;
    Bytes first = pb::payload_bytes(100, 1), second = pb::payload_bytes(200, 2);
    write_tap(d.dev, first.data(), (int)first.size());
    std::thread other([&] { write_tap(d.dev, second.data(), (int)second.size()); });
    other.join();
    EXPECT_EQ(d.drain(), (std::vector<Bytes>{first, second}));
    EXPECT_EQ(Write_Batch_Flush(), 0);
}

// AIO_MODE 0 asks for plain writes: nothing is queued, each packet leaves
// before the call returns.
TEST_F(WriteBatchTest, AioModeOffWritesAtOnce) {
    Pair d;
    AIO_MODE = 0;
    Bytes p = pb::payload_bytes(120, 6);
    write_tap(d.dev, p.data(), (int)p.size());
    EXPECT_EQ(Write_Batch_Add(d.dev, p.data(), (int)p.size()), 0);
    EXPECT_EQ(d.drain(), std::vector<Bytes>{p});
}

// Counters given with a write are added once the write has been made, and
// only when it succeeded.
TEST_F(WriteBatchTest, CountersAddedForSuccessfulWrites) {
    Pair ok;
    uint64_t pkts = 0, bytes = 0;
    Bytes p = pb::payload_bytes(300, 1);
    ASSERT_EQ(Write_Batch_Add(ok.dev, p.data(), 300, &pkts, &bytes), 1);
    ASSERT_EQ(Write_Batch_Add(ok.dev, p.data(), 200, &pkts, &bytes), 1);
    int closed = dup(ok.dev);
    close(closed);  // a descriptor that fails its write
    ASSERT_EQ(Write_Batch_Add(closed, p.data(), 100, &pkts, &bytes), 1);
    EXPECT_EQ(pkts, 0u);
    Write_Batch_Flush();
    EXPECT_EQ(pkts, 2u);
    EXPECT_EQ(bytes, 500u);
}

// Rows: what Write_Batch_Add leaves to the caller.
TEST_F(WriteBatchTest, RefusedWrites) {
    Pair d;
    Bytes p = pb::payload_bytes(WRITE_BATCH_SLOT_LEN + 1, 3);
    struct {
        int fd, len, taken;
    } rows[] = {
        {d.dev, 1, 1}, {d.dev, WRITE_BATCH_SLOT_LEN, 1}, {d.dev, WRITE_BATCH_SLOT_LEN + 1, 0}, {d.dev, 0, 0},
        {-1, 10, 0},   {WRITE_QUEUE_MAX_FD, 10, 0},
    };
    for (auto &r : rows) EXPECT_EQ(Write_Batch_Add(r.fd, p.data(), r.len), r.taken) << r.fd << " " << r.len;
    Write_Batch_Flush();
}

// A full queue drains to make room: nothing is lost and the order holds.
TEST_F(WriteBatchTest, FullQueueMakesRoomByDraining) {
    Pair d;
    int big = 1 << 20;
    setsockopt(d.dev, SOL_SOCKET, SO_SNDBUF, &big, sizeof(big));
    std::vector<Bytes> sent, got;
    for (int i = 0; i < WRITE_QUEUE_SLOTS + 3; i++) {
        sent.push_back(pb::payload_bytes(64, (uint8_t)i));
        ASSERT_EQ(Write_Batch_Add(d.dev, sent.back().data(), 64), 1);
        if (i == WRITE_QUEUE_SLOTS - 1) {
            EXPECT_TRUE(d.drain().empty());
        }
    }
    got = d.drain();
    EXPECT_EQ((int)got.size(), WRITE_QUEUE_SLOTS);
    Write_Batch_Flush();
    for (Bytes &b : d.drain()) got.push_back(b);
    EXPECT_EQ(got, sent);
}

// Several devices whose writes all land in one receiver, so that the order
// across devices shows: datagram sockets connected to one bound socket.
struct Merge {
    int rx = -1;
    std::vector<int> dev;
    explicit Merge(int n, bool nonblocking = true) {
        rx = socket(AF_UNIX, SOCK_DGRAM, 0);
        struct sockaddr_un a = {};
        a.sun_family = AF_UNIX;
        // Abstract name, unique per process (the test's own namespace).
        int len = snprintf(a.sun_path + 1, sizeof(a.sun_path) - 1, "bh-merge-%d-%d", (int)getpid(), counter++);
        socklen_t al = (socklen_t)(offsetof(struct sockaddr_un, sun_path) + 1 + len);
        if (bind(rx, (struct sockaddr *)&a, al) < 0) return;
        fcntl(rx, F_SETFL, O_NONBLOCK);
        for (int i = 0; i < n; i++) {
            int s = socket(AF_UNIX, SOCK_DGRAM, 0);
            if (connect(s, (struct sockaddr *)&a, al) < 0) return;
            if (nonblocking) fcntl(s, F_SETFL, O_NONBLOCK);
            dev.push_back(s);
        }
    }
    ~Merge() {
        for (int s : dev) close(s);
        close(rx);
    }
    // One packet waiting at the receiver, or empty.
    Bytes next() const {
        uint8_t b[4096];
        ssize_t n = recv(rx, b, sizeof(b), 0);
        return n < 0 ? Bytes() : Bytes(b, b + n);
    }
    static inline int counter = 0;
};

// One flush writes the packets of all the devices a burst touched in the
// order they were added, across the devices, not one device after another.
TEST_F(WriteBatchTest, FlushKeepsTheOrderAcrossDevices) {
    Merge m(3);
    ASSERT_EQ(m.dev.size(), 3u);
    const int pattern[] = {0, 0, 1, 2, 1, 0, 2, 2, 0, 1};  // within the receiver's queue (10)
    std::vector<Bytes> sent;
    for (int k = 0; k < (int)(sizeof(pattern) / sizeof(pattern[0])); k++) {
        sent.push_back(pb::payload_bytes(40 + pattern[k], (uint8_t)k));
        ASSERT_EQ(Write_Batch_Add(m.dev[pattern[k]], sent.back().data(), (int)sent.back().size()), 1);
    }
    EXPECT_TRUE(m.next().empty());
    EXPECT_EQ(Write_Batch_Flush(), (int)sent.size());
    std::vector<Bytes> got;
    for (Bytes b = m.next(); !b.empty(); b = m.next()) got.push_back(b);
    EXPECT_EQ(got, sent);
}

// A device that has no room for now (the receiver's queue holds only a few
// datagrams and the sender does not block) is waited for: every packet of
// the batch arrives, in order, and is counted once.
TEST_F(WriteBatchTest, DeviceWithoutRoomIsWaitedFor) {
    Merge m(1);
    ASSERT_EQ(m.dev.size(), 1u);
    const int n = 3 * WRITE_QUEUE_SLOTS / 8;  // several times the receiver's queue
    std::vector<Bytes> sent;
    uint64_t pkts = 0, bytes = 0;
    for (int k = 0; k < n; k++) {
        sent.push_back(pb::payload_bytes(100, (uint8_t)k));
        ASSERT_EQ(Write_Batch_Add(m.dev[0], sent.back().data(), 100, &pkts, &bytes), 1);
    }
    std::thread flusher([&] { Write_Queue_Drain(m.dev[0]); });  // while this thread reads
    std::vector<Bytes> got;
    for (int i = 0; i < 2000 && (int)got.size() < n; i++) {
        Bytes b = m.next();
        if (b.empty())
            usleep(1000);
        else
            got.push_back(b);
    }
    flusher.join();
    EXPECT_EQ(got, sent);
    EXPECT_EQ(pkts, (uint64_t)n);
    EXPECT_EQ(bytes, (uint64_t)n * 100);
    EXPECT_EQ(Write_Batch_Flush(), 0) << "nothing is written twice";
}

// A queue with a drainer thread of its own: a flush hands the writes over
// and makes none itself, so it returns while the device has no room and the
// thread waits on it.  An adder that finds the queue full drains it itself,
// at the same time as the thread.  Every packet arrives once, in the order
// it was made, counted once, and stopping the thread writes what was left.
TEST_F(WriteBatchTest, DrainerThreadWritesInOrder) {
    Pair d;
    int small = 4096;
    setsockopt(d.dev, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    ASSERT_EQ(Write_Queue_Start_Drainer(d.dev, "test-drainer"), 1);
    EXPECT_EQ(Write_Queue_Start_Drainer(d.dev, nullptr), 0) << "one drainer per queue";
    std::vector<Bytes> sent, got;
    uint64_t pkts = 0;
    // Far more than the blocking device takes before it is read.
    for (int k = 0; k < 100; k++) {
        sent.push_back(pb::payload_bytes(200, (uint8_t)k));
        ASSERT_EQ(Write_Batch_Add(d.dev, sent.back().data(), 200, &pkts), 1);
    }
    EXPECT_EQ(Write_Batch_Flush(), 0) << "the flush wrote instead of handing over";
    auto read_until = [&](size_t want) {
        for (int i = 0; i < 3000 && got.size() < want; i++) {
            std::vector<Bytes> more = d.drain();
            if (more.empty()) usleep(1000);
            for (Bytes &b : more) got.push_back(b);
        }
    };
    read_until(sent.size());  // the thread writes them with nothing more asked
    EXPECT_EQ(got, sent);
    const int n = 3 * WRITE_QUEUE_SLOTS + 5;  // past a full queue, more than once
    std::thread adder([&] {
        static WRITE_BATCH b;
        Write_Batch_Open(&b);
        for (int k = 100; k < n; k++) {
            Bytes p = pb::payload_bytes(64 + k % 7, (uint8_t)k);
            Write_Batch_Add(d.dev, p.data(), (int)p.size(), &pkts);
            if (k % 40 == 39) Write_Batch_Flush();
        }
        Write_Batch_Open(nullptr);
    });
    for (int k = 100; k < n; k++) sent.push_back(pb::payload_bytes(64 + k % 7, (uint8_t)k));
    read_until((size_t)n);
    adder.join();
    EXPECT_EQ(got, sent);
    // Queued and not yet flushed when the thread stops: written all the same.
    for (int k = n; k < n + 10; k++) {
        sent.push_back(pb::payload_bytes(90, (uint8_t)k));
        ASSERT_EQ(Write_Batch_Add(d.dev, sent.back().data(), 90, &pkts), 1);
    }
    Write_Queue_Stop_Drainer(d.dev);
    for (Bytes &b : d.drain()) got.push_back(b);
    EXPECT_EQ(got, sent);
    EXPECT_EQ(pkts, (uint64_t)n + 10);

    // Without a drainer the flush writes again.
    ASSERT_EQ(Write_Batch_Add(d.dev, sent[0].data(), 200), 1);
    EXPECT_EQ(Write_Batch_Flush(), 1);
    EXPECT_EQ(d.drain(), std::vector<Bytes>{sent[0]});
}

// Closing the batch makes what it holds; a discarded queue writes nothing.
TEST_F(WriteBatchTest, ClosingFlushesAndDiscardDrops) {
    Pair d;
    Bytes p = pb::payload_bytes(80, 4);
    write_tap(d.dev, p.data(), 80);
    Write_Batch_Open(nullptr);
    EXPECT_EQ(d.drain(), std::vector<Bytes>{p});
    Write_Batch_Open(&wb);
    write_tap(d.dev, p.data(), 80);
    Write_Queue_Discard(d.dev);
    EXPECT_EQ(Write_Batch_Flush(), 0);
    EXPECT_TRUE(d.drain().empty());
}

// A flush of one queue that another thread is draining does not wait: its
// packets are left to that thread, which writes them once it is done with
// its own, in order.  The device's writer holds the first drain until the
// test lets it go.
std::atomic<int> writer_entered{0}, writer_release{0};
std::vector<std::vector<Bytes>> writer_calls;  // under the drain: one call at a time
void holding_writer(int, uint8_t *const *pkt, const int *len, int n) {
    std::vector<Bytes> call;
    for (int k = 0; k < n; k++) call.emplace_back(pkt[k], pkt[k] + len[k]);
    writer_calls.push_back(call);
    writer_entered = 1;
    for (int i = 0; i < 500 && !writer_release; i++) usleep(10000);
}

TEST(WriteBatchShared, FlushLeavesItsPacketsToTheThreadDraining) {
    AIO_MODE = 1;
    Pair d;
    Write_Queue_Set_Writer(d.dev, holding_writer);
    const Bytes p1 = pb::payload_bytes(40, 1), p2 = pb::payload_bytes(41, 2), p3 = pb::payload_bytes(42, 3),
                p4 = pb::payload_bytes(43, 4);
    std::atomic<int> a_wrote{-1}, b_wrote{-1};
    std::thread a([&] {
        static WRITE_BATCH b;
        Write_Batch_Open(&b);
        Write_Batch_Add(d.dev, p1.data(), (int)p1.size());
        Write_Batch_Add(d.dev, p2.data(), (int)p2.size());
        a_wrote = Write_Batch_Flush();
        Write_Batch_Open(nullptr);
    });
    for (int i = 0; i < 500 && !writer_entered; i++) usleep(10000);
    ASSERT_TRUE(writer_entered.load());
    std::thread b([&] {
        static WRITE_BATCH b;
        Write_Batch_Open(&b);
        Write_Batch_Add(d.dev, p3.data(), (int)p3.size());
        Write_Batch_Add(d.dev, p4.data(), (int)p4.size());
        b_wrote = Write_Batch_Flush();
        Write_Batch_Open(nullptr);
    });
    for (int i = 0; i < 200 && b_wrote < 0; i++) usleep(10000);
    EXPECT_EQ(b_wrote.load(), 0) << "the second flush waited for the first drain";
    writer_release = 1;
    a.join();
    b.join();
    EXPECT_EQ(a_wrote.load(), 4);
    EXPECT_EQ(writer_calls, (std::vector<std::vector<Bytes>>{{p1, p2}, {p3, p4}}));
}

}  // namespace
