// The main lock: recursive for its holder, exclusive against every other
// thread, free again only after the last of the holder's nested unlocks.
#include <gtest/gtest.h>
#include <pthread.h>

#include <thread>
#include <vector>

#include "runtime/globals.h"

namespace {

// Only another thread can tell whether the lock is held: it tries the mutex.
bool held_elsewhere() {
    bool taken = false;
    std::thread t([&] {
        if (pthread_mutex_trylock(&tun_mutex) == 0) {
            taken = true;
            pthread_mutex_unlock(&tun_mutex);
        }
    });
    t.join();
    return !taken;
}

TEST(MainLock, NestedCallsHoldItUntilTheLastUnlock) {
    Main_Lock_Init();
    EXPECT_FALSE(held_elsewhere());
    main_lock();
    main_lock();
    main_lock();
    EXPECT_TRUE(held_elsewhere());
    main_unlock();
    main_unlock();
    EXPECT_TRUE(held_elsewhere());
    main_unlock();
    EXPECT_FALSE(held_elsewhere());
    // Taken and given back again by the same thread.
    main_lock();
    EXPECT_TRUE(held_elsewhere());
    main_unlock();
    EXPECT_FALSE(held_elsewhere());
}

// Threads that take it, nested, around a plain counter never lose an update,
// and a thread that took it after another never believes it already holds it.
TEST(MainLock, ExcludesOtherThreadsAlsoWhenNested) {
    Main_Lock_Init();
    const int threads = 4, rounds = 20000;
    long counter = 0;
    int inside = 0, overlap = 0;
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; t++)
        ts.emplace_back([&] {
            for (int r = 0; r < rounds; r++) {
                main_lock();
                if (++inside != 1) overlap++;
                main_lock();  // nested: no deadlock, still exclusive
                counter++;
                main_unlock();
                inside--;
                main_unlock();
            }
        });
    for (auto &t : ts) t.join();
    EXPECT_EQ(counter, (long)threads * rounds);
    EXPECT_EQ(overlap, 0);
    EXPECT_FALSE(held_elsewhere());
}

}  // namespace
