// The core's lock: mutual exclusion between threads that take it at once,
// and a thread that finds it held sleeping until it is given back.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "core/qel_core.h"

namespace {

TEST(Lock, ThreadsTakingItAtOnceNeverOverlap) {
    QelLock lock;
    ASSERT_EQ(QelLockConstruct(&lock), 0);
    constexpr int kThreads = 4;
    constexpr int kRounds = 20000;
    uint64_t guarded = 0;  // a plain counter: an overlap loses increments, and the thread sanitizer sees it
    int inside = 0;
    std::atomic<bool> overlapped{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                QelLockGet(&lock);
                if (++inside != 1) overlapped.store(true);
                ++guarded;
                --inside;
                QelLockRelease(&lock);
            }
        });
    }
    for (std::thread &thread : threads) thread.join();
    EXPECT_FALSE(overlapped.load());
    EXPECT_EQ(guarded, uint64_t{kThreads} * kRounds);
    EXPECT_EQ(lock.state.load(), kQelLockFree);
    EXPECT_EQ(QelLockDestruct(&lock), 0);
}

TEST(Lock, ThreadThatFindsItHeldGetsItOnceItIsGivenBack) {
    QelLock lock;
    ASSERT_EQ(QelLockConstruct(&lock), 0);
    QelLockGet(&lock);
    std::atomic<bool> taken{false};
    std::thread waiter([&] {
        QelLockGet(&lock);
        taken.store(true);
        QelLockRelease(&lock);
    });
    // Wait (bounded) until the waiter has marked the lock contended, which it
    // does just before it sleeps.
    for (int i = 0; i < 2000 && lock.state.load() != kQelLockContended; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(lock.state.load(), kQelLockContended);
    EXPECT_FALSE(taken.load());
    QelLockRelease(&lock);
    waiter.join();
    EXPECT_TRUE(taken.load());
    EXPECT_EQ(lock.state.load(), kQelLockFree);
}

}  // namespace
