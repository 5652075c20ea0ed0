// The test-only fault hook: an armed point fails its Nth call with the
// status given, and counting every injectable call lets a test fail each
// call of a path in turn.
#include "core/fault.h"

#include <vector>

#include "core_fixtures.h"

namespace {

// The fixture resets the hook before each test and disables it afterwards, so an armed fault
// cannot leak into the next test. Tests arm a point with a number of calls to let pass and a
// status, run real core calls, then read back the statuses, the fired flag and the call counts.
// The sweep first counts the calls of a clean run and then repeats the path once per call, failing
// a different one each time.
class FaultHook : public ::testing::Test {
protected:
    void SetUp() override { QelFaultReset(); }
    void TearDown() override { QelFaultDisable(); }
};

TEST_F(FaultHook, ArmedPointFailsTheCallAfterTheSkippedOnesOnce) {
    QelLock lock;
    ASSERT_EQ(QelLockConstruct(&lock), 0);
    // Two calls pass, the third returns -77 and the fourth passes again. Arming keeps the counts
    // already made: the lock construct above is still counted as 1 at the end.
    QelFaultArm(QelFaultPoint::SocketConstruct, 2, -77);
    std::vector<int32_t> statuses;
    for (int round = 0; round < 4; ++round) {
        QelSocket socket{-1};
        statuses.push_back(QelSocketConstruct(&socket, kQelSocketKindUdp, 0));
        if (socket.handle >= 0) QelSocketDestruct(&socket);
        if (round == 1) {
            EXPECT_FALSE(QelFaultFired());
        }
    }
    EXPECT_EQ(statuses, (std::vector<int32_t>{0, 0, -77, 0}));
    EXPECT_TRUE(QelFaultFired());
    EXPECT_EQ(QelFaultCallCount(QelFaultPoint::SocketConstruct), 4);
    EXPECT_EQ(QelFaultCallCount(QelFaultPoint::LockConstruct), 1);  // counted, but not armed
    QelLockDestruct(&lock);
}

TEST_F(FaultHook, OperationsThatGiveAPointerFailWithNull) {
    QelFaultArm(QelFaultPoint::MemoryAlloc, 0, QEL_ERROR_INJECTED);
    EXPECT_EQ(QelMemoryAlloc(16), nullptr);
    // The pointer result hides the armed status, so the caller sees only null. The memory fault
    // was spent on its one call, which is why the allocation below succeeds.
    QelFaultArm(QelFaultPoint::AddressConstruct, 0, QEL_ERROR_INJECTED);
    QelAddress address{};
    EXPECT_EQ(QelAddressConstructIpv4(&address, kLoopback, 9), nullptr);
    void *memory = QelMemoryAlloc(16);
    EXPECT_NE(memory, nullptr);
    QelMemoryFree(memory);
}

TEST_F(FaultHook, GetThreadEngineFailureGivesNull) {
    // Engines belong to threads, so a thread of its own keeps this one away from the other tests.
    std::thread([] {
        QelSelectEngine *engine = nullptr;
        ASSERT_EQ(QelSelectConstruct(&engine, 1, 0), 0);
        QelFaultArm(QelFaultPoint::SelectGetThreadEngine, 0, -5);
        // Starting from the valid engine shows that the failing call overwrites the result with
        // null and does not just leave it alone.
        QelSelectEngine *found = engine;
        EXPECT_EQ(QelSelectGetThreadEngine(&found), -5);
        EXPECT_EQ(found, nullptr);
        QelSelectDestruct(engine, 0);
    }).join();
}

// A small path of four injectable calls: construct, blocking, bind, address.
int32_t openLoopbackSocket(QelSocket *socket) {
    int32_t status = QelSocketConstruct(socket, kQelSocketKindUdp, 0);
    // Nothing has been opened yet, so this early return skips the destruct that later failures
    // need.
    if (status != 0) return status;
    QelAddress local{};
    // The injected status is lost behind the null pointer and becomes QEL_ERROR_INVALID. This is
    // the second call of the path, hence the special case for failing == 1 in the sweep.
    if (QelAddressConstructIpv4(&local, kLoopback, 0) == nullptr) status = QEL_ERROR_INVALID;
    if (status == 0) status = QelSocketSetBlocking(socket, 0);
    if (status == 0) status = QelSocketBind(socket, &local);
    if (status != 0) QelSocketDestruct(socket);
    return status;
}

TEST_F(FaultHook, AnyCountsEveryInjectableCallSoASweepFailsEachInTurn) {
    QelSocket socket{-1};
    ASSERT_EQ(openLoopbackSocket(&socket), 0);
    QelSocketDestruct(&socket);
    // The destruct above ran before this count was read and the total is still 4, so it is not an
    // injectable call. An added call in openLoopbackSocket changes this number and the index of
    // the address call.
    const int32_t calls = QelFaultCallCount(QelFaultPoint::Any);
    EXPECT_EQ(calls, 4);

    for (int32_t failing = 0; failing < calls; ++failing) {
        QelFaultReset();
        QelFaultArm(QelFaultPoint::Any, failing, -1234);
        socket.handle = -1;
        EXPECT_EQ(openLoopbackSocket(&socket), failing == 1 ? QEL_ERROR_INVALID : -1234) << "call " << failing;
        EXPECT_TRUE(QelFaultFired());
        EXPECT_EQ(socket.handle, -1);  // the path cleaned up
    }
    QelFaultReset();
    // Skipping 4 calls leaves the fault waiting for a fifth that the path never makes.
    QelFaultArm(QelFaultPoint::Any, calls, -1234);
    ASSERT_EQ(openLoopbackSocket(&socket), 0);  // past the last call nothing fails
    EXPECT_FALSE(QelFaultFired());
    QelSocketDestruct(&socket);
}

TEST_F(FaultHook, DisabledHookCountsNothing) {
    // SetUp has just reset the hook, so it has to be turned off here for the calls below to go
    // uncounted.
    QelFaultDisable();
    QelAddress address{};
    QelAddressConstructIpv4(&address, kLoopback, 9);
    EXPECT_EQ(QelFaultCallCount(QelFaultPoint::Any), 0);
    EXPECT_EQ(QelFaultCallCount(QelFaultPoint::AddressConstruct), 0);
}

TEST_F(FaultHook, CountsCallsFromManyThreads) {
    constexpr int kThreads = 4;
    constexpr int kCalls = 500;
    // 1999 calls pass and the 2000th fails. A count lost between threads would leave the total
    // short and the fault unfired.
    QelFaultArm(QelFaultPoint::AddressConstruct, kThreads * kCalls - 1, -3);
    std::vector<std::thread> threads;
    std::atomic<int32_t> failures{0};
    for (int thread = 0; thread < kThreads; ++thread) {
        threads.emplace_back([&failures] {
            for (int call = 0; call < kCalls; ++call) {
                QelAddress address{};
                if (QelAddressConstructIpv4(&address, kLoopback, 9) == nullptr) ++failures;
            }
        });
    }
    for (std::thread &thread : threads) thread.join();
    EXPECT_EQ(QelFaultCallCount(QelFaultPoint::AddressConstruct), kThreads * kCalls);
    EXPECT_EQ(failures, 1);  // exactly the last call
}

}  // namespace
