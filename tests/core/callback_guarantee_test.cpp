// Once QelSelectRemove or QelTimerCancel has returned, the callback never
// runs again: a call from another thread waits for a running callback, and a
// callback may remove or cancel (and free) itself without waiting. Once
// QelSelectWaitForCallback has returned, the run that was going on is over.
#include <climits>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "core_fixtures.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A callback that tells it has started, then holds on until released.
struct Blocking {
    Signal entered;
    Signal release;
    std::atomic<int32_t> calls{0};
    std::atomic<bool> finished{false};

    void run() {
        ++calls;
        entered.set();
        release.waitFor();
        finished.store(true);
    }
};

struct BlockingReader {
    QelFd fd;  // first, so the callback finds the record from its fd
    Blocking blocking;
    // Leaves the datagram waiting, so the fd stays readable.
    static void onReadable(QelFd *fd) { reinterpret_cast<BlockingReader *>(fd)->blocking.run(); }
};

struct BlockingTimer {
    QelTimer timer{};
    Blocking blocking;
    static int32_t onDue(void *context) {
        static_cast<BlockingTimer *>(context)->blocking.run();
        return 0;
    }
};

// Runs `stop` on another thread while `blocking` is inside its callback and
// checks that it returns only after the callback has finished.
void expectStopWaitsForTheCallback(Blocking &blocking, std::function<int32_t()> stop) {
    ASSERT_TRUE(blocking.entered.waitFor());
    std::future<std::pair<int32_t, bool>> stopping = std::async(std::launch::async, [&] {
        const int32_t status = stop();
        return std::make_pair(status, blocking.finished.load());
    });
    EXPECT_EQ(stopping.wait_for(100ms), std::future_status::timeout);  // still inside the callback
    blocking.release.set();
    ASSERT_EQ(stopping.wait_for(5s), std::future_status::ready);
    const auto [status, finishedFirst] = stopping.get();
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(finishedFirst);
}

TEST(CallbackGuarantee, RemoveFromAnotherThreadWaitsForTheRunningCallback) {
    EngineThread loop;
    LoopbackSocket sender, receiver;
    BlockingReader reader;
    ASSERT_EQ(QelFdConstruct(&reader.fd, &receiver.socket), 0);
    ASSERT_EQ(QelSelectAdd(loop.engine(), &reader.fd, kQelSelectRead, BlockingReader::onReadable), 0);
    sender.sendTo(receiver);

    expectStopWaitsForTheCallback(reader.blocking, [&] { return QelSelectRemove(loop.engine(), &reader.fd); });
    sender.sendTo(receiver);
    std::this_thread::sleep_for(50ms);  // the loop goes on with two datagrams waiting
    EXPECT_EQ(reader.blocking.calls, 1);
}

TEST(CallbackGuarantee, CancelFromAnotherThreadWaitsForTheRunningCallback) {
    EngineThread loop;
    BlockingTimer timer;
    ASSERT_EQ(QelTimerStart(loop.queue(), &timer.timer, kQelTimerPeriodic, 1000000, BlockingTimer::onDue, &timer), 0);

    expectStopWaitsForTheCallback(timer.blocking, [&] { return QelTimerCancel(&timer.timer, 1); });
    std::this_thread::sleep_for(50ms);  // dozens of periods
    EXPECT_EQ(timer.blocking.calls, 1);
}

// A callback that leaves its datagram waiting, so the engine runs it again
// and again, and holds each run until the test lets that run go.
struct GatedReader {
    QelFd fd;  // first, so the callback finds the record from its fd
    std::mutex mutex;
    std::condition_variable changed;
    int32_t started = 0;
    int32_t released = 0;

    static void onReadable(QelFd *fd) {
        auto *self = reinterpret_cast<GatedReader *>(fd);
        std::unique_lock<std::mutex> lock(self->mutex);
        const int32_t run = ++self->started;
        self->changed.notify_all();
        self->changed.wait_for(lock, 5s, [&] { return self->released >= run; });
    }
    bool runStarted(int32_t run) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, 5s, [&] { return started >= run; });
    }
    void release(int32_t runs) {
        std::lock_guard<std::mutex> hold(mutex);
        released = runs;
        changed.notify_all();
    }
};

TEST(CallbackGuarantee, WaitForCallbackWaitsForTheRunningRunOnlyNotForTheEngineToGoIdle) {
    EngineThread loop;
    LoopbackSocket sender, receiver;
    GatedReader reader;
    ASSERT_EQ(QelFdConstruct(&reader.fd, &receiver.socket), 0);
    EXPECT_EQ(QelSelectWaitForCallback(loop.engine(), &reader.fd), QEL_ERROR_NOT_FOUND);
    ASSERT_EQ(QelSelectAdd(loop.engine(), &reader.fd, kQelSelectRead, GatedReader::onReadable), 0);
    EXPECT_EQ(QelSelectWaitForCallback(loop.engine(), &reader.fd), 0) << "nothing runs: no wait";
    sender.sendTo(receiver);

    for (int32_t run = 1; run <= 3; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        ASSERT_TRUE(reader.runStarted(run));
        std::future<int32_t> waiting =
            std::async(std::launch::async, [&] { return QelSelectWaitForCallback(loop.engine(), &reader.fd); });
        EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout) << "the run is still inside";
        reader.release(run);
        // The next run starts at once and is held, yet the wait is over.
        ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
        EXPECT_EQ(waiting.get(), 0);
    }
    reader.release(INT32_MAX);
    ASSERT_EQ(QelSelectRemove(loop.engine(), &reader.fd), 0);
}

// Fresh records, freed as soon as the stop returns, while the loop runs at
// full speed: a late callback or an engine touching the freed record shows
// as a count here or as a use after free under the address sanitizer.
struct Watched {
    QelFd fd;
    QelTimer timer{};
    std::atomic<bool> stopped{false};
    std::atomic<int32_t> *lateCalls = nullptr;
    std::atomic<int32_t> *calls = nullptr;

    void called() {
        ++*calls;
        if (stopped.load()) ++*lateCalls;
    }
    static void onReadable(QelFd *fd) {
        auto *watched = reinterpret_cast<Watched *>(fd);
        uint8_t buffer[64];
        int32_t received = 0;
        QelSocketReceiveBuffer(fd->socket, buffer, sizeof buffer, &received, nullptr);
        watched->called();
    }
    static int32_t onDue(void *context) {
        static_cast<Watched *>(context)->called();
        return 0;
    }
};

TEST(CallbackGuarantee, NoCallbackAfterStopWhileTheLoopRunsHot) {
    EngineThread loop;
    LoopbackSocket sender, receiver;
    std::atomic<int32_t> calls{0}, lateCalls{0};
    std::atomic<bool> sending{true};
    std::thread flood([&] {
        const auto end = Clock::now() + 10s;
        uint8_t byte = 1;
        while (sending.load() && Clock::now() < end) {
            QelSocketSendBuffer(&sender.socket, &byte, 1, &receiver.address);
            std::this_thread::sleep_for(50us);
        }
    });
    for (int round = 0; round < 150; ++round) {
        auto watched = std::make_unique<Watched>();
        watched->calls = &calls;
        watched->lateCalls = &lateCalls;
        ASSERT_EQ(QelFdConstruct(&watched->fd, &receiver.socket), 0);
        ASSERT_EQ(QelSelectAdd(loop.engine(), &watched->fd, kQelSelectRead, Watched::onReadable), 0);
        ASSERT_EQ(QelTimerStart(loop.queue(), &watched->timer, kQelTimerPeriodic, 20000, Watched::onDue,
                                watched.get()),
                  0);
        std::this_thread::sleep_for(std::chrono::microseconds(200 + 37 * (round % 11)));
        ASSERT_EQ(QelSelectRemove(loop.engine(), &watched->fd), 0);
        ASSERT_EQ(QelTimerCancel(&watched->timer, 1), 0);
        watched->stopped.store(true);
        std::this_thread::sleep_for(std::chrono::microseconds(50 * (round % 3)));
    }
    sending.store(false);
    flood.join();
    EXPECT_GT(calls, 0);
    EXPECT_EQ(lateCalls, 0);
}

// Records that stop themselves from inside their callback, then free
// themselves.
struct SelfStopping {
    QelFd fd;
    QelTimer timer{};
    QelSelectEngine *engine = nullptr;
    int32_t *calls = nullptr;

    static void onReadable(QelFd *fd) {
        auto *self = reinterpret_cast<SelfStopping *>(fd);
        ++*self->calls;
        EXPECT_EQ(QelSelectRemove(self->engine, &self->fd), 0);
        EXPECT_EQ(QelFdDestruct(&self->fd), 0);
        delete self;
    }
    // Waits for its own run first: from the engine's thread that returns at once.
    static void onReadableWaitingForItself(QelFd *fd) {
        auto *self = reinterpret_cast<SelfStopping *>(fd);
        EXPECT_EQ(QelSelectWaitForCallback(self->engine, &self->fd), 0);
        onReadable(fd);
    }
    static int32_t onDue(void *context) {
        auto *self = static_cast<SelfStopping *>(context);
        if (++*self->calls == 3) {
            EXPECT_EQ(QelTimerCancel(&self->timer, 1), 0);
            delete self;
        }
        return 0;
    }
};

class SelfStop : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(QelSelectConstruct(&engine, 4, 4), 0);
        ASSERT_EQ(QelSelectGetTimeoutInfo(engine, &queue), 0);
    }
    void TearDown() override { QelSelectDestruct(engine, 4); }
    QelSelectEngine *engine = nullptr;
    QelTimerQueue *queue = nullptr;
};

TEST_F(SelfStop, CallbackWaitsForItselfWithoutWaitingThenRemovesAndFreesItsOwnFd) {
    for (const QelSelectCallback callback : {SelfStopping::onReadable, SelfStopping::onReadableWaitingForItself}) {
        LoopbackSocket sender, receiver;
        int32_t calls = 0;
        auto *self = new SelfStopping;
        self->engine = engine;
        self->calls = &calls;
        ASSERT_EQ(QelFdConstruct(&self->fd, &receiver.socket), 0);
        ASSERT_EQ(QelSelectAdd(engine, &self->fd, kQelSelectRead, callback), 0);
        sender.sendTo(receiver);
        EXPECT_EQ(QelSelectRunOnce(1000), 1);
        sender.sendTo(receiver);
        EXPECT_EQ(QelSelectRunOnce(30), 0);
        EXPECT_EQ(calls, 1);
    }
}

TEST_F(SelfStop, PeriodicCallbackCancelsAndFreesItsOwnTimer) {
    int32_t calls = 0;
    auto *self = new SelfStopping;
    self->calls = &calls;
    ASSERT_EQ(QelTimerStart(queue, &self->timer, kQelTimerPeriodic, 2000000, SelfStopping::onDue, self), 0);
    const auto end = Clock::now() + 3s;
    while (calls < 3 && Clock::now() < end) QelSelectRunOnce(10);
    EXPECT_EQ(QelSelectRunOnce(30), 0);
    EXPECT_EQ(calls, 3);
}

}  // namespace
