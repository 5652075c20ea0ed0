// Select engines: one per thread with a use count, fds dispatched by
// QelSelectRunOnce, and changes from other threads taking effect at once.
#include <future>
#include <vector>

#include "core_fixtures.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A registration that reads what arrives and counts its calls.
struct Reader {
    QelFd fd;  // first, so the callback finds the record from its fd
    // Atomic because the callback runs on the thread that drives the engine, which in some tests
    // is not the thread that reads the counts.
    std::atomic<int32_t> calls{0};
    std::atomic<int32_t> bytes{0};

    static void onReadable(QelFd *fd) {
        auto *reader = reinterpret_cast<Reader *>(fd);
        uint8_t buffer[2048];
        int32_t received = 0;
        // One datagram is taken per call, and its size is added only when the receive succeeds.
        // The call itself is counted either way, so a callback run without data still shows up in
        // calls.
        if (QelSocketReceiveBuffer(fd->socket, buffer, sizeof buffer, &received, nullptr) == 0)
            reader->bytes += received;
        ++reader->calls;
    }
};

int32_t countingTimer(void *context) {
    // The context given to QelTimerStart has to be the address of an atomic counter, as the cast
    // here cannot check it.
    ++*static_cast<std::atomic<int32_t> *>(context);
    return 0;
}

TEST(SelectEngine, IsOnePerThreadWithAUseCount) {
    // A new thread starts without an engine, whatever the thread running the tests already holds.
    std::thread([] {
        // A non-null start value, so that the null check below proves the failed lookup wrote to
        // it.
        QelSelectEngine *none = reinterpret_cast<QelSelectEngine *>(&none);
        EXPECT_EQ(QelSelectGetThreadEngine(&none), QEL_ERROR_NO_ENGINE);
        EXPECT_EQ(none, nullptr);

        QelSelectEngine *first = nullptr;
        QelSelectEngine *second = nullptr;
        ASSERT_EQ(QelSelectConstruct(&first, 2048, 0), 0);
        // The second construct on this thread adds a use and hands back the same engine, although
        // it asks for a different number of timers.
        ASSERT_EQ(QelSelectConstruct(&second, 2048, 1024), 0);
        EXPECT_EQ(first, second);

        QelSelectEngine *other = nullptr;
        // The inner thread builds its engine while the first is still alive, so the two must have
        // different addresses.
        std::thread([&other] {
            ASSERT_EQ(QelSelectConstruct(&other, 8, 0), 0);
            QelSelectEngine *own = nullptr;
            EXPECT_EQ(QelSelectGetThreadEngine(&own), 0);
            EXPECT_EQ(own, other);
            EXPECT_EQ(QelSelectDestruct(other, 0), 0);
        }).join();
        EXPECT_NE(other, first);

        // Each destruct passes the timer count that its own construct asked for: 1024 here and 0
        // for the first user.
        EXPECT_EQ(QelSelectDestruct(second, 1024), 0);
        QelSelectEngine *current = nullptr;
        EXPECT_EQ(QelSelectGetThreadEngine(&current), 0);
        EXPECT_EQ(current, first);  // one use left
        // The last use goes here, and from then on both the lookup and the run report that the
        // thread has no engine.
        EXPECT_EQ(QelSelectDestruct(first, 0), 0);
        EXPECT_EQ(QelSelectGetThreadEngine(&current), QEL_ERROR_NO_ENGINE);
        EXPECT_EQ(QelSelectRunOnce(0), QEL_ERROR_NO_ENGINE);
    }).join();
}

TEST(SelectEngine, RefusesBadSizes) {
    QelSelectEngine *engine = nullptr;
    // An engine needs room for at least one fd, while zero timers are allowed, as other tests use.
    // None of the refused calls may leave an engine behind.
    EXPECT_EQ(QelSelectConstruct(&engine, 0, 0), QEL_ERROR_INVALID);
    EXPECT_EQ(QelSelectConstruct(&engine, 1, -1), QEL_ERROR_INVALID);
    EXPECT_EQ(QelSelectConstruct(nullptr, 1, 0), QEL_ERROR_INVALID);
    EXPECT_EQ(engine, nullptr);
}

TEST(SelectEngine, CanBeDroppedFromAnotherThread) {
    std::atomic<QelSelectEngine *> engine{nullptr};
    Signal oneDropped, oneLeftSeen, lastDropped;
    std::thread owner([&] {
        QelSelectEngine *own = nullptr;
        ASSERT_EQ(QelSelectConstruct(&own, 4, 0), 0);
        // Overwriting own loses nothing, because the same thread gets the same engine; the point
        // is to hold two uses.
        ASSERT_EQ(QelSelectConstruct(&own, 4, 0), 0);
        engine.store(own);
        // The owner and the test take turns through the signals, so that the owner looks up its
        // engine exactly once between the two drops and once after both.
        ASSERT_TRUE(oneDropped.waitFor());
        QelSelectEngine *current = nullptr;
        EXPECT_EQ(QelSelectGetThreadEngine(&current), 0);
        EXPECT_EQ(current, own);
        oneLeftSeen.set();
        ASSERT_TRUE(lastDropped.waitFor());
        // The owner made no destruct call itself, yet it has to see that its engine is gone.
        EXPECT_EQ(QelSelectGetThreadEngine(&current), QEL_ERROR_NO_ENGINE);
        EXPECT_EQ(QelSelectRunOnce(0), QEL_ERROR_NO_ENGINE);
    });
    const auto end = Clock::now() + 5s;
    while (engine.load() == nullptr && Clock::now() < end) std::this_thread::sleep_for(1ms);
    ASSERT_NE(engine.load(), nullptr);
    EXPECT_EQ(QelSelectDestruct(engine.load(), 0), 0);
    oneDropped.set();
    // The second drop waits for the owner's lookup; without this the owner could find no engine
    // where it expects one use left.
    EXPECT_TRUE(oneLeftSeen.waitFor());
    EXPECT_EQ(QelSelectDestruct(engine.load(), 0), 0);
    lastDropped.set();
    owner.join();
}

TEST(SelectEngine, CanOutliveItsThread) {
    QelSelectEngine *engine = nullptr;
    // A failed ASSERT inside the lambda ends only the lambda, so the null check after the join is
    // what stops the test.
    std::thread([&engine] { ASSERT_EQ(QelSelectConstruct(&engine, 4, 0), 0); }).join();
    ASSERT_NE(engine, nullptr);
    // The thread ended with its use still held, and that use can be given back from here.
    EXPECT_EQ(QelSelectDestruct(engine, 0), 0);
}

// Holds an engine with room for 8 fds and 8 timers on the thread that runs the test.
// QelSelectRunOnce takes no engine and works on the calling thread's own, so construct, run and
// destruct all have to happen on that thread.
class RunOnce : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(QelSelectConstruct(&engine, 8, 8), 0); }
    void TearDown() override { QelSelectDestruct(engine, 8); }
    QelSelectEngine *engine = nullptr;
};

TEST_F(RunOnce, RunsTheCallbackOfEachReadableFdAndCountsThem) {
    LoopbackSocket sender, first, second, idle;
    Reader readers[3];
    LoopbackSocket *sockets[3] = {&first, &second, &idle};
    for (int index = 0; index < 3; ++index) {
        ASSERT_EQ(QelFdConstruct(&readers[index].fd, &sockets[index]->socket), 0);
        ASSERT_EQ(QelSelectAdd(engine, &readers[index].fd, kQelSelectRead, Reader::onReadable), 0);
    }
    QelTimerQueue *queue = nullptr;
    ASSERT_EQ(QelSelectGetTimeoutInfo(engine, &queue), 0);
    QelTimer due{};
    std::atomic<int32_t> fired{0};
    // A delay of 0 makes the timer due by the time the engine runs, so one round has both fds and
    // a timer to handle.
    ASSERT_EQ(QelTimerStart(queue, &due, kQelTimerOnce, 0, countingTimer, &fired), 0);
    sender.sendTo(first, 10);
    sender.sendTo(second, 20);
    std::this_thread::sleep_for(10ms);  // loopback delivery is immediate; leave it room anyway

    EXPECT_EQ(QelSelectRunOnce(1000), 3);  // two fds and the due timer
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(readers[0].bytes, 10);
    EXPECT_EQ(readers[1].bytes, 20);
    EXPECT_EQ(readers[2].calls, 0);
    // The callbacks drained both sockets and the one-shot timer is spent, so a second round finds
    // nothing.
    EXPECT_EQ(QelSelectRunOnce(0), 0);  // everything was read

    for (Reader &reader : readers) EXPECT_EQ(QelSelectRemove(engine, &reader.fd), 0);
}

TEST_F(RunOnce, WaitsForTheTimeoutWhenNothingIsReady) {
    const auto start = Clock::now();
    EXPECT_EQ(QelSelectRunOnce(30), 0);
    // One millisecond less than the timeout is accepted, which leaves room for rounding in the
    // wait.
    EXPECT_GE(Clock::now() - start, 29ms);
}

TEST_F(RunOnce, RemovedFdIsNotDispatchedThoughDataWaits) {
    LoopbackSocket sender, receiver;
    Reader reader;
    ASSERT_EQ(QelFdConstruct(&reader.fd, &receiver.socket), 0);
    ASSERT_EQ(QelSelectAdd(engine, &reader.fd, kQelSelectRead, Reader::onReadable), 0);
    // A record has to leave the engine before it can be destructed: this call is refused, then
    // succeeds after the remove. A second remove finds nothing.
    EXPECT_EQ(QelFdDestruct(&reader.fd), QEL_ERROR_INVALID);  // still registered
    ASSERT_EQ(QelSelectRemove(engine, &reader.fd), 0);
    EXPECT_EQ(QelSelectRemove(engine, &reader.fd), QEL_ERROR_NOT_FOUND);
    EXPECT_EQ(QelFdDestruct(&reader.fd), 0);
    // The datagram is sent after the removal and stays unread, so only the missing registration
    // can explain a round that runs nothing.
    sender.sendTo(receiver);
    EXPECT_EQ(QelSelectRunOnce(20), 0);
    EXPECT_EQ(reader.calls, 0);
}

// A callback that swaps another registration for a new one: the new fd takes
// the freed place, and the event already read for the old one must not run it.
struct Swapper {
    QelFd fd;  // first, so the callback finds the record from its fd
    QelSelectEngine *engine = nullptr;
    Reader *old = nullptr;
    Reader *replacement = nullptr;
    static void onReadable(QelFd *fd) {
        auto *swapper = reinterpret_cast<Swapper *>(fd);
        uint8_t buffer[64];
        int32_t received = 0;
        // The swapper empties its own socket first, so its fd does not stay readable.
        QelSocketReceiveBuffer(fd->socket, buffer, sizeof buffer, &received, nullptr);
        // The swap happens once; old is cleared below, and later calls only read.
        if (swapper->old == nullptr) return;
        EXPECT_EQ(QelSelectRemove(swapper->engine, &swapper->old->fd), 0);
        EXPECT_EQ(QelSelectAdd(swapper->engine, &swapper->replacement->fd, kQelSelectRead, Reader::onReadable), 0);
        swapper->old = nullptr;
    }
};

// One round collects events for first and second. The swapper's callback then removes old and adds
// replacement while the event for second is still pending. If the engine matched that event by
// place alone, it would run replacement, whose socket is quiet, and its calls would become 1.
TEST_F(RunOnce, EventReadBeforeARemovalDoesNotRunTheFdThatTookItsPlace) {
    LoopbackSocket sender, first, second, quiet;
    Swapper swapper;
    Reader old, replacement;
    swapper.engine = engine;
    swapper.old = &old;
    swapper.replacement = &replacement;
    ASSERT_EQ(QelFdConstruct(&swapper.fd, &first.socket), 0);
    ASSERT_EQ(QelFdConstruct(&old.fd, &second.socket), 0);
    ASSERT_EQ(QelFdConstruct(&replacement.fd, &quiet.socket), 0);
    ASSERT_EQ(QelSelectAdd(engine, &swapper.fd, kQelSelectRead, Swapper::onReadable), 0);
    ASSERT_EQ(QelSelectAdd(engine, &old.fd, kQelSelectRead, Reader::onReadable), 0);
    sender.sendTo(first);  // first ready, so first in the round
    sender.sendTo(second);
    std::this_thread::sleep_for(10ms);

    QelSelectRunOnce(1000);
    EXPECT_EQ(replacement.calls, 0);  // its socket has nothing to read
    EXPECT_EQ(QelSelectRemove(engine, &swapper.fd), 0);
    // This succeeds only if the callback really made the swap, so it also guards against the test
    // passing without one. The old record needs no remove here, since the callback took it out.
    EXPECT_EQ(QelSelectRemove(engine, &replacement.fd), 0);
}

TEST_F(RunOnce, RemovingARecordTheEngineDoesNotKnowTouchesNothing) {
    LoopbackSocket receiver;
    Reader registered;
    ASSERT_EQ(QelFdConstruct(&registered.fd, &receiver.socket), 0);
    ASSERT_EQ(QelSelectAdd(engine, &registered.fd, kQelSelectRead, Reader::onReadable), 0);
    // What an fd record whose construction failed might hold.
    for (const uint32_t slotWord : {1u, 5u, 0x40000000u, 0xFFFFFFFFu}) {
        // The stray names the right engine, socket and callback but was never added, so the engine
        // must refuse it whatever its slot word says and leave the registered record alone.
        QelFd stray{&receiver.socket, engine, Reader::onReadable, slotWord};
        EXPECT_EQ(QelSelectRemove(engine, &stray), QEL_ERROR_NOT_FOUND) << slotWord;
    }
    EXPECT_EQ(QelSelectRemove(engine, &registered.fd), 0);  // the real one is still there
}

TEST(SelectEngineCapacity, RefusesRegistrationsBeyondItsRoomAndRegainsIt) {
    std::thread([] {
        QelSelectEngine *engine = nullptr;
        ASSERT_EQ(QelSelectConstruct(&engine, 1, 0), 0);
        LoopbackSocket first, second;
        Reader readers[2];
        ASSERT_EQ(QelFdConstruct(&readers[0].fd, &first.socket), 0);
        ASSERT_EQ(QelFdConstruct(&readers[1].fd, &second.socket), 0);
        ASSERT_EQ(QelSelectAdd(engine, &readers[0].fd, kQelSelectRead, Reader::onReadable), 0);
        // The engine is already full, yet adding the same record again reports QEL_ERROR_INVALID,
        // not QEL_ERROR_CAPACITY: the two refusals stay distinct.
        EXPECT_EQ(QelSelectAdd(engine, &readers[0].fd, kQelSelectRead, Reader::onReadable), QEL_ERROR_INVALID);
        EXPECT_EQ(QelSelectAdd(engine, &readers[1].fd, kQelSelectRead, Reader::onReadable), QEL_ERROR_CAPACITY);
        ASSERT_EQ(QelSelectRemove(engine, &readers[0].fd), 0);
        // The single place is free again after the remove, so the record refused before now fits.
        EXPECT_EQ(QelSelectAdd(engine, &readers[1].fd, kQelSelectRead, Reader::onReadable), 0);
        EXPECT_EQ(QelSelectRemove(engine, &readers[1].fd), 0);
        QelSelectDestruct(engine, 0);
    }).join();
}

TEST(SelectEngineCapacity, LaterUserWithMoreTimersRaisesTheRoom) {
    std::thread([] {
        QelSelectEngine *engine = nullptr;
        QelTimerQueue *queue = nullptr;
        QelTimer timers[3];
        std::atomic<int32_t> fired{0};
        ASSERT_EQ(QelSelectConstruct(&engine, 2048, 0), 0);
        ASSERT_EQ(QelSelectGetTimeoutInfo(engine, &queue), 0);
        // The engine was built with room for 0 timers, so the first start is refused.
        EXPECT_EQ(QelTimerStart(queue, &timers[0], kQelTimerOnce, 1000000000, countingTimer, &fired),
                  QEL_ERROR_CAPACITY);

        QelSelectEngine *same = nullptr;
        // The second user brings room for 2 to the shared engine. The queue pointer fetched
        // earlier stays in use, and the third timer is the one refused.
        ASSERT_EQ(QelSelectConstruct(&same, 2048, 2), 0);
        ASSERT_EQ(same, engine);
        EXPECT_EQ(QelTimerStart(queue, &timers[0], kQelTimerOnce, 1000000000, countingTimer, &fired), 0);
        EXPECT_EQ(QelTimerStart(queue, &timers[1], kQelTimerOnce, 1000000000, countingTimer, &fired), 0);
        EXPECT_EQ(QelTimerStart(queue, &timers[2], kQelTimerOnce, 1000000000, countingTimer, &fired),
                  QEL_ERROR_CAPACITY);
        // Restarting a running timer takes no more room.
        EXPECT_EQ(QelTimerStart(queue, &timers[1], kQelTimerPeriodic, 2000000000, countingTimer, &fired), 0);
        // The room stays when the user that asked for it leaves.
        EXPECT_EQ(QelSelectDestruct(same, 2), 0);
        // Two timers were running in two places; cancelling one makes room for timers[2] even
        // after the user that asked for those places has left.
        EXPECT_EQ(QelTimerCancel(&timers[0], 1), 0);
        EXPECT_EQ(QelTimerStart(queue, &timers[2], kQelTimerOnce, 1000000000, countingTimer, &fired), 0);
        QelTimerCancel(&timers[1], 1);
        QelTimerCancel(&timers[2], 1);
        QelSelectDestruct(engine, 0);
        EXPECT_EQ(fired, 0);
    }).join();
}

TEST(SelectEngineCapacity, QueueOutOfRoomIsGivenMoreAndKeepsItsTimers) {
    std::thread([] {
        QelSelectEngine *engine = nullptr;
        QelTimerQueue *queue = nullptr;
        // One more than the 16 places the first growth gives, so the last timer needs a second
        // growth.
        QelTimer timers[17];
        std::atomic<int32_t> fired{0};
        ASSERT_EQ(QelSelectConstruct(&engine, 4, 0), 0);
        ASSERT_EQ(QelSelectGetTimeoutInfo(engine, &queue), 0);
        EXPECT_EQ(QelTimerStart(queue, &timers[0], kQelTimerOnce, 0, countingTimer, &fired), QEL_ERROR_CAPACITY);
        ASSERT_EQ(QelTimerQueueMakeRoom(queue), 0);
        // Room for 16 from none; asking again with room left adds none.
        for (int32_t index = 0; index < 16; ++index) {
            // At index 15 there are 15 timers started and one place left, so even this call adds
            // none. Had the calls added up, the 17th start below would not be refused.
            ASSERT_EQ(QelTimerQueueMakeRoom(queue), 0);
            ASSERT_EQ(QelTimerStart(queue, &timers[index], kQelTimerOnce, 0, countingTimer, &fired), 0) << index;
        }
        EXPECT_EQ(QelTimerStart(queue, &timers[16], kQelTimerOnce, 0, countingTimer, &fired), QEL_ERROR_CAPACITY);
        // This growth happens with 16 timers already started, and they have to survive it.
        ASSERT_EQ(QelTimerQueueMakeRoom(queue), 0);
        EXPECT_EQ(QelTimerStart(queue, &timers[16], kQelTimerOnce, 0, countingTimer, &fired), 0);
        // Rounds repeat until all 17 have fired; the limit of 100 rounds of at most 10 ms of
        // waiting keeps a lost timer from hanging the test.
        for (int round = 0; round < 100 && fired.load() < 17; ++round) QelSelectRunOnce(10);
        EXPECT_EQ(fired, 17) << "the timers started before the room grew still run";
        QelSelectDestruct(engine, 0);
    }).join();
}

TEST(SelectEngineFromAnotherThread, RegistrationWakesARunOnceAlreadyWaiting) {
    LoopbackSocket sender, receiver;
    Reader reader;
    ASSERT_EQ(QelFdConstruct(&reader.fd, &receiver.socket), 0);
    // The data is there before the fd is registered, so the registration itself has to end the
    // wait; no later arrival can do it.
    sender.sendTo(receiver, 5);

    std::atomic<QelSelectEngine *> engine{nullptr};
    // The engine is built inside the task because QelSelectRunOnce serves the calling thread. A
    // future from std::async waits in its destructor, and it is declared after the reader, the
    // sockets and the engine pointer, so these outlive the task even when an assertion returns
    // early.
    std::future<std::pair<int32_t, Clock::duration>> run = std::async(std::launch::async, [&engine] {
        QelSelectEngine *own = nullptr;
        EXPECT_EQ(QelSelectConstruct(&own, 4, 0), 0);
        engine.store(own);
        const auto start = Clock::now();
        const int32_t ran = QelSelectRunOnce(5000);
        const auto waited = Clock::now() - start;
        QelSelectDestruct(own, 0);
        return std::make_pair(ran, waited);
    });
    while (engine.load() == nullptr) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(50ms);  // let it enter the wait
    ASSERT_EQ(QelSelectAdd(engine.load(), &reader.fd, kQelSelectRead, Reader::onReadable), 0);

    ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
    const auto [ran, waited] = run.get();
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(reader.bytes, 5);
    // The run may wait 5 s, so finishing in under 4 s shows that the registration woke it and not
    // the timeout.
    EXPECT_LT(waited, 4s);
}

TEST(SelectEngineFromAnotherThread, TimerStartWakesARunOnceAlreadyWaiting) {
    std::atomic<QelSelectEngine *> engine{nullptr};
    std::atomic<int32_t> fired{0};
    // Declared before the future, as is the counter, so both are still there if the test returns
    // while the engine may yet run the timer.
    QelTimer timer{};
    std::future<std::pair<int32_t, Clock::duration>> run = std::async(std::launch::async, [&engine] {
        QelSelectEngine *own = nullptr;
        EXPECT_EQ(QelSelectConstruct(&own, 4, 4), 0);
        engine.store(own);
        const auto start = Clock::now();
        const int32_t ran = QelSelectRunOnce(5000);
        const auto waited = Clock::now() - start;
        QelSelectDestruct(own, 4);
        return std::make_pair(ran, waited);
    });
    while (engine.load() == nullptr) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(50ms);
    QelTimerQueue *queue = nullptr;
    ASSERT_EQ(QelSelectGetTimeoutInfo(engine.load(), &queue), 0);
    // The engine began waiting with no timer to shorten its 5 s wait. Starting one from this
    // thread has to make it work out the wait anew, or the timer would run only after the timeout.
    ASSERT_EQ(QelTimerStart(queue, &timer, kQelTimerOnce, 1000000, countingTimer, &fired), 0);

    ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
    const auto [ran, waited] = run.get();
    // The single callback counted is the timer, since no fd was registered with this engine.
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(fired, 1);
    EXPECT_LT(waited, 4s);
}

}  // namespace
