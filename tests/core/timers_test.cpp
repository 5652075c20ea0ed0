// Timers served by the engine's loop: periods, cancels, restarts and the
// order of many timers.
#include <algorithm>
#include <random>
#include <vector>

#include "core_fixtures.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The tests drive the engine's loop by hand, and timers fire inside QelSelectRunOnce, on the
// thread that calls it. The fixture builds the engine and fetches its timer queue before each test
// and takes the engine down afterwards. Timers are started on that queue with a period or delay in
// nanoseconds, while the loop's waits are in milliseconds. Callbacks reach their test's data
// through a context pointer, and the tests compare what was recorded there with what was due.
constexpr uint64_t kMillisecond = 1000000;

class Timers : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(QelSelectConstruct(&engine, 4, 64), 0);
        ASSERT_EQ(QelSelectGetTimeoutInfo(engine, &queue), 0);
    }
    void TearDown() override { QelSelectDestruct(engine, 64); }

    // Drives the engine until `done` holds or `limit` has passed.
    template <typename Done>
    void runUntil(Done done, std::chrono::milliseconds limit = 3s) {
        // Running out of time is no failure here, so the caller has to check its own count
        // afterwards. A pass is asked to wait at most 10 ms, so `done` is looked at often.
        const auto end = Clock::now() + limit;
        while (!done() && Clock::now() < end) QelSelectRunOnce(10);
    }

    QelSelectEngine *engine = nullptr;
    QelTimerQueue *queue = nullptr;
};

int32_t countCall(void *context) {
    ++*static_cast<int32_t *>(context);
    return 0;
}

TEST_F(Timers, PeriodicTimerFiresEachPeriodUntilCancelled) {
    QelTimer timer{};
    int32_t calls = 0;
    const auto start = Clock::now();
    ASSERT_EQ(QelTimerStart(queue, &timer, kQelTimerPeriodic, 10 * kMillisecond, countCall, &calls), 0);
    runUntil([&] { return calls >= 3; });
    ASSERT_EQ(calls, 3);
    // Three periods of 10 ms take 30 ms; the bound of 29 leaves one for rounding.
    EXPECT_GE(Clock::now() - start, 29ms);  // never before its time

    ASSERT_EQ(QelTimerCancel(&timer, 1), 0);
    const auto end = Clock::now() + 50ms;
    while (Clock::now() < end) QelSelectRunOnce(10);
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(QelTimerCancel(&timer, 1), 0);  // a second cancel is harmless
}

TEST_F(Timers, OneShotTimerFiresOnce) {
    QelTimer timer{};
    int32_t calls = 0;
    ASSERT_EQ(QelTimerStart(queue, &timer, kQelTimerOnce, 0, countCall, &calls), 0);
    EXPECT_EQ(QelSelectRunOnce(1000), 1);
    EXPECT_EQ(QelSelectRunOnce(30), 0);
    EXPECT_EQ(calls, 1);
}

TEST_F(Timers, RestartMovesTheDueTime) {
    QelTimer timer{};
    int32_t calls = 0;
    ASSERT_EQ(QelTimerStart(queue, &timer, kQelTimerOnce, 10000 * kMillisecond, countCall, &calls), 0);
    ASSERT_EQ(QelTimerStart(queue, &timer, kQelTimerOnce, 1 * kMillisecond, countCall, &calls), 0);
    runUntil([&] { return calls >= 1; }, 2s);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(QelSelectRunOnce(20), 0);  // it was moved, not added twice
}

TEST_F(Timers, PeriodicTimerThatFellBehindRunsOnceAndKeepsItsPeriod) {
    QelTimer timer{};
    int32_t calls = 0;
    ASSERT_EQ(QelTimerStart(queue, &timer, kQelTimerPeriodic, 5 * kMillisecond, countCall, &calls), 0);
    std::this_thread::sleep_for(60ms);  // a dozen periods with nobody driving the engine
    EXPECT_EQ(QelSelectRunOnce(0), 1);  // no burst of missed periods
    // The late run has to move the due time past the present. Advancing it by one period, from 5
    // ms to 10 ms, would leave it overdue at 60 ms and this pass would fire again.
    EXPECT_EQ(QelSelectRunOnce(0), 0);
    runUntil([&] { return calls >= 2; }, 1s);
    EXPECT_EQ(calls, 2);
    QelTimerCancel(&timer, 1);
}

TEST_F(Timers, RefusesBadArguments) {
    QelTimer timer{};
    int32_t calls = 0;
    EXPECT_EQ(QelTimerStart(queue, &timer, kQelTimerPeriodic, 0, countCall, &calls), QEL_ERROR_INVALID);
    EXPECT_EQ(QelTimerStart(queue, &timer, 7, kMillisecond, countCall, &calls), QEL_ERROR_INVALID);
    EXPECT_EQ(QelTimerStart(queue, &timer, kQelTimerOnce, kMillisecond, nullptr, &calls), QEL_ERROR_INVALID);
    EXPECT_EQ(QelTimerStart(nullptr, &timer, kQelTimerOnce, kMillisecond, countCall, &calls), QEL_ERROR_INVALID);
}

struct OrderedTimer {
    QelTimer timer{};
    int32_t label = 0;
    std::vector<int32_t> *fired = nullptr;
};

int32_t recordLabel(void *context) {
    auto *entry = static_cast<OrderedTimer *>(context);
    entry->fired->push_back(entry->label);
    return 0;
}

TEST_F(Timers, ManyTimersFireInDueOrderAndCancelledOnesNever) {
    constexpr int32_t kTimers = 60;
    std::vector<int32_t> delays(kTimers);
    for (int32_t index = 0; index < kTimers; ++index) delays[index] = index + 1;
    std::shuffle(delays.begin(), delays.end(), std::mt19937(20261223));

    std::vector<int32_t> fired;
    // Sized once and not grown afterwards: the queue is given the addresses of these entries, and
    // a reallocation would move them.
    std::vector<OrderedTimer> timers(kTimers);
    for (int32_t index = 0; index < kTimers; ++index) {
        timers[index].label = delays[index];
        timers[index].fired = &fired;
        // 2 ms apart, so the loop's millisecond waits cannot blur the order.
        ASSERT_EQ(QelTimerStart(queue, &timers[index].timer, kQelTimerOnce,
                                static_cast<uint64_t>(delays[index]) * 2 * kMillisecond, recordLabel,
                                &timers[index]),
                  0);
    }
    // Cancelling takes timers out of the middle, the top and the end of the heap.
    std::vector<int32_t> expected;
    for (int32_t index = 0; index < kTimers; ++index) {
        // The loop has not run yet, so no timer can fire before its cancel. Label 1 is due first,
        // label 60 last, and the indexes 3, 10 and so on up to 59 land at shuffled places between.
        if (index % 7 == 3 || timers[index].label == 1 || timers[index].label == kTimers) {
            ASSERT_EQ(QelTimerCancel(&timers[index].timer, 1), 0);
        } else {
            expected.push_back(timers[index].label);
        }
    }
    std::sort(expected.begin(), expected.end());
    runUntil([&] { return fired.size() >= expected.size(); });
    // A cancelled timer still in the heap gets time to show up here, such as label 60, due 120 ms
    // after its start.
    EXPECT_EQ(QelSelectRunOnce(30), 0);
    EXPECT_EQ(fired, expected);
}

struct DueRecorder {
    QelTimer timer{};
    int32_t fired = 0;
    std::vector<int64_t> *dueOrder = nullptr;
};

int32_t recordDue(void *context) {
    auto *entry = static_cast<DueRecorder *>(context);
    ++entry->fired;
    // Notes the planned due time, not the clock, so that the order can be checked exactly however
    // late the loop serves the timer.
    entry->dueOrder->push_back(entry->timer.dueNs);
    return 0;
}

TEST_F(Timers, RandomStartsRestartsAndCancelsKeepTheHeapInDueOrder) {
    constexpr int32_t kTimers = 300;
    QelSelectEngine *roomier = nullptr;
    // The fixture's room for 64 is too small for 300 timers. The queue from SetUp stays in use,
    // and this construct is paired with its own destruct at the end, given the same 300.
    ASSERT_EQ(QelSelectConstruct(&roomier, 4, kTimers), 0);  // the same engine, with more room
    std::mt19937 random(7);
    std::uniform_int_distribution<uint64_t> delay(5 * kMillisecond, 40 * kMillisecond);
    std::vector<int64_t> dueOrder;
    std::vector<DueRecorder> timers(kTimers);
    std::vector<bool> live(kTimers, false);
    for (int32_t step = 0; step < 3 * kTimers; ++step) {
        // The first 300 steps start each timer once; the 600 after them pick at random. A live
        // pick is cancelled or restarted with even odds, a cancelled one is started again. The
        // loop does not run meanwhile, so `live` stays exact and a timer can fire once at most.
        const int32_t pick = step < kTimers ? step : static_cast<int32_t>(random() % kTimers);
        DueRecorder &entry = timers[pick];
        entry.dueOrder = &dueOrder;
        if (step >= kTimers && live[pick] && random() % 2 == 0) {
            ASSERT_EQ(QelTimerCancel(&entry.timer, 1), 0);
            live[pick] = false;
        } else {
            ASSERT_EQ(QelTimerStart(queue, &entry.timer, kQelTimerOnce, delay(random), recordDue, &entry), 0);
            live[pick] = true;
        }
    }
    const auto liveCount = static_cast<size_t>(std::count(live.begin(), live.end(), true));
    runUntil([&] { return dueOrder.size() >= liveCount; });
    EXPECT_EQ(QelSelectRunOnce(0), 0);
    EXPECT_EQ(dueOrder.size(), liveCount);
    EXPECT_TRUE(std::is_sorted(dueOrder.begin(), dueOrder.end()));
    for (int32_t index = 0; index < kTimers; ++index) EXPECT_EQ(timers[index].fired, live[index] ? 1 : 0) << index;
    QelSelectDestruct(roomier, kTimers);
}

}  // namespace
