// Every way the platform can fail a session's set-up: what the caller gets
// back, what stays of the caller's memory, and that nothing is left open.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "session_fixture.h"
#include "support/endpoint_fields.h"

namespace {

// The tests arm one platform call to fail, run a session operation, then check the result, the
// state kept and the count of open descriptors. An armed fault strikes once, after letting the
// given number of matching calls pass, so a later call of the same kind succeeds. QelFaultFired
// tells whether it struck; without that check, a test whose fault point was not reached could pass
// for nothing. Open is covered by a table of fault points and by a sweep over its calls in turn;
// the rest covers remote address, port, group and engine choice.
constexpr int32_t kInjected = QEL_ERROR_INJECTED;

struct OpenFaultCase {
    const char *name;
    QelFaultPoint point;
    // True for the socket buffers and for the three registration steps: a session lacking those
    // still opens, so the tests close it themselves.
    bool opens;  // the failure is not noticed and the session opens
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in place of its raw
// bytes.
void PrintTo(const OpenFaultCase &c, std::ostream *os) { *os << c.name; }

const OpenFaultCase kOpenFaults[] = {
    {"address", QelFaultPoint::AddressConstruct, false},
    {"socket", QelFaultPoint::SocketConstruct, false},
    {"buffers", QelFaultPoint::SocketSetBuffers, true},
    {"broadcast", QelFaultPoint::SocketSetBroadcast, false},
    {"blocking", QelFaultPoint::SocketSetBlocking, false},
    {"bind", QelFaultPoint::SocketBind, false},
    {"lock", QelFaultPoint::LockConstruct, false},
    {"fd", QelFaultPoint::FdConstruct, true},
    {"thread_engine", QelFaultPoint::SelectGetThreadEngine, true},
    {"register", QelFaultPoint::SelectAdd, true},
};

class OpenFault : public RtcpModuleTest, public ::testing::WithParamInterface<OpenFaultCase> {};

TEST_P(OpenFault, InCallerMemory) {
    std::vector<uint64_t> memory = sessionMemory(2);
    // Filled with a nonzero pattern, so zeros found after a failed open can only have been written
    // by open.
    std::memset(memory.data(), 0x5A, memory.size() * sizeof(uint64_t));
    const int fdsBefore = openDescriptorCount();
    QelFaultArm(GetParam().point, 0, kInjected);
    RtcpSession *session = rtcpOpenFrom(kOwnSsrc, 0, "me", 2, memory.data(), rtcpGetAllocationSize(2));
    EXPECT_TRUE(QelFaultFired());
    if (GetParam().opens) {
        ASSERT_NE(session, nullptr);
        EXPECT_EQ(rtcpClose(session), 0);
    } else {
        EXPECT_EQ(session, nullptr);
        // A failure after the size checks leaves the block zeroed: the
        // table whole, the record but for what open had set by then.
        const auto *bytes = reinterpret_cast<const uint8_t *>(memory.data());
        // The table starts right after the record and runs to the allocation size for 2
        // participants, so the check begins at sizeof(RtcpSession) and leaves out the record,
        // which may be partly set.
        EXPECT_TRUE(std::all_of(bytes + sizeof(RtcpSession), bytes + rtcpGetAllocationSize(2),
                                [](uint8_t b) { return b == 0; }));
        const auto *record = reinterpret_cast<const RtcpSession *>(memory.data());
        EXPECT_EQ(record->participantCount, 0);
        EXPECT_EQ(record->reportTimerRunning, 0u);
        EXPECT_EQ(record->receiveHandler, nullptr);
    }
    // Holds on both paths: a failed open has released its socket by itself, an opened session
    // through the close above.
    EXPECT_EQ(openDescriptorCount(), fdsBefore);
}

TEST_P(OpenFault, InLibraryMemory) {
    const int fdsBefore = openDescriptorCount();
    QelFaultArm(GetParam().point, 0, kInjected);
    RtcpSession *session = rtcpOpen(kOwnSsrc, 0, "me");
    EXPECT_TRUE(QelFaultFired());
    EXPECT_EQ(session != nullptr, GetParam().opens);
    if (session != nullptr) {
        EXPECT_EQ(rtcpClose(session), 0);
    }
    EXPECT_EQ(openDescriptorCount(), fdsBefore);  // the memory is checked by the leak sanitizer
}

// The name becomes the end of the test's name, as in
// Points/OpenFault.InCallerMemory/thread_engine, so each must be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Points, OpenFault, ::testing::ValuesIn(kOpenFaults),
                         [](const ::testing::TestParamInfo<OpenFaultCase> &param) {
                             return std::string(param.param.name);
                         });

class SessionFaults : public RtcpModuleTest {};

TEST_F(SessionFaults, OpenWithoutMemoryGivesNull) {
    QelFaultArm(QelFaultPoint::MemoryAlloc, 0, kInjected);
    EXPECT_EQ(rtcpOpen(kOwnSsrc, 0, "me"), nullptr);
    EXPECT_TRUE(QelFaultFired());
}

// Each platform call of an open failing in turn, whichever it is.
TEST_F(SessionFaults, EveryCallOfOpenFailingLeavesNothingOpen) {
    const int fdsBefore = openDescriptorCount();
    // The sweep ends at the first skip that open does not reach. With 8 calls, skips 0 to 7 each
    // fail one and skip 8 fails none, which ends the test; 64 only bounds the loop.
    for (int32_t skip = 0; skip < 64; ++skip) {
        QelFaultReset();
        QelFaultArm(QelFaultPoint::Any, skip, kInjected);
        RtcpSession *session = rtcpOpen(kOwnSsrc, 0, "me");
        // Read before the close, so that only a failure inside open counts. The session may exist
        // even when it fired, since some failures are tolerated.
        const bool fired = QelFaultFired();
        if (session != nullptr) rtcpClose(session);
        EXPECT_EQ(openDescriptorCount(), fdsBefore) << "with call " << skip << " failing";
        if (!fired) {
            // Past the last call: each one has been failed once; an open
            // makes at least its socket, option, bind and lock calls.
            EXPECT_GE(skip, 6);
            return;
        }
    }
    ADD_FAILURE() << "open makes more platform calls than expected";
}

// A session whose socket could not be registered opens but receives nothing.
TEST_F(SessionFaults, UnregisteredSessionReceivesNothing) {
    for (QelFaultPoint point : {QelFaultPoint::FdConstruct, QelFaultPoint::SelectAdd}) {
        QelFaultReset();
        QelFaultArm(point, 0, kInjected);
        RtcpSession *session = rtcpOpen(kOwnSsrc, 0, "me");
        ASSERT_NE(session, nullptr);
        // Static, so the handler can use it without a capture and still convert to a plain
        // function pointer; it is therefore set back to 0 for each fault point.
        static std::atomic<int> handled;
        handled = 0;
        rtcpSetRTCPRecvEventHandler(session, [](RtcpSession *, void *, uint32_t) { ++handled; }, nullptr);
        // A complete RR: version 2 with no blocks, type 201, length 1 (two words, 8 bytes), SSRC
        // 0xA. Its silence then comes from the missing registration, not from a malformed packet.
        const uint8_t emptyReceiverReport[8] = {0x80, 201, 0, 1, 0, 0, 0, 0xA};
        sendDatagramTo(rtcpGetPort(session), emptyReceiverReport, sizeof(emptyReceiverReport));
        for (int i = 0; i < 5; ++i) QelSelectRunOnce(10);
        EXPECT_EQ(handled, 0);
        EXPECT_EQ(rtcpClose(session), 0);
    }
}

class RemoteAddressFaults : public RtcpSessionTest {};

TEST_F(RemoteAddressFaults, AddressThatCannotBeBuiltChangesNothing) {
    rtcpSetRemoteAddress(session, kLoopback, 9);
    QelFaultArm(QelFaultPoint::AddressConstruct, 0, kInjected);
    // Both address and port differ from the first call's, so an update of either one alone would
    // show.
    rtcpSetRemoteAddress(session, kLoopback + 1, 10);
    EXPECT_TRUE(QelFaultFired());
    const QelEndpoint remote = underLock(session, [](RtcpSession &s) { return s.remote; });
    EXPECT_EQ(ipv4Of(remote), kLoopback);
    EXPECT_EQ(portOf(remote), 9);
    EXPECT_EQ(underLock(session, [](RtcpSession &s) { return s.reportTimerRunning; }), 1u);
}

TEST_F(RemoteAddressFaults, AddressFailureOnAStoppedSessionStartsNoTimer) {
    QelFaultArm(QelFaultPoint::AddressConstruct, 0, kInjected);
    rtcpSetRemoteAddress(session, kLoopback, 9);
    // Counts attempts, not just successes: the timer start is not even tried once the address has
    // failed.
    EXPECT_EQ(QelFaultCallCount(QelFaultPoint::TimerStart), 0);
    EXPECT_EQ(underLock(session, [](RtcpSession &s) { return s.reportTimerRunning; }), 0u);
}

TEST_F(RemoteAddressFaults, TimerThatDoesNotStartIsRetriedByTheNextCall) {
    QelFaultArm(QelFaultPoint::TimerStart, 0, kInjected);
    rtcpSetRemoteAddress(session, kLoopback, 9);
    EXPECT_TRUE(QelFaultFired());
    EXPECT_EQ(underLock(session, [](RtcpSession &s) { return s.reportTimerRunning; }), 0u);
    // The same address again: an unchanged remote must not keep the call from starting the timer.
    rtcpSetRemoteAddress(session, kLoopback, 9);
    EXPECT_EQ(underLock(session, [](RtcpSession &s) { return s.reportTimerRunning; }), 1u);
}

TEST_F(RemoteAddressFaults, EngineWithoutQueueFallsBackOnTheModuleQueue) {
    QelFaultArm(QelFaultPoint::SelectGetTimeoutInfo, 0, kInjected);
    rtcpSetRemoteAddress(session, kLoopback, 9);
    EXPECT_TRUE(QelFaultFired());
    const SessionSnapshot state(session);
    EXPECT_EQ(state->reportTimerRunning, 1u);
    EXPECT_EQ(state->reportTimer.queue, rtcpModuleTimerQueue());
}

TEST_F(RemoteAddressFaults, PortThatCannotBeReadIsZero) {
    QelFaultArm(QelFaultPoint::SocketGetLocalAddress, 0, kInjected);
    EXPECT_EQ(rtcpGetPort(session), 0);
    // The fault is spent by the first call, so this one reads the real port; 0 was no lasting
    // state.
    EXPECT_NE(rtcpGetPort(session), 0);
}

TEST_F(RemoteAddressFaults, GroupJoinPassesThePlatformStatusOn) {
    // A status unlike the library's own codes shows that it is handed through unchanged. The
    // address failure below is instead reported as QEL_ERROR_INVALID, not as the injected status.
    QelFaultArm(QelFaultPoint::SocketJoinMulticastGroup, 0, -1234);
    EXPECT_EQ(rtcpSetGroupAddress(session, 0xEF010203), -1234);
    QelFaultReset();
    QelFaultArm(QelFaultPoint::AddressConstruct, 0, kInjected);
    EXPECT_EQ(rtcpSetGroupAddress(session, 0xEF010203), QEL_ERROR_INVALID);
}

// A session is registered with the opening thread's engine, or with the
// module's when that thread has none.
TEST_F(SessionFaults, SessionRegistersWithTheOpeningThreadsEngine) {
    RtcpSession *fromPlainThread = nullptr;
    // The new thread has built no engine, and the session outlives it, so its engine can be
    // examined after the join.
    std::thread([&] { fromPlainThread = rtcpOpen(kOwnSsrc, 0, "me"); }).join();
    ASSERT_NE(fromPlainThread, nullptr);
    EXPECT_EQ(fromPlainThread->selectEngine, rtcpModuleEngine());

    QelSelectEngine *threadEngine = nullptr;
    QelSelectEngine *registeredWith = nullptr;
    std::thread([&] {
        ASSERT_EQ(QelSelectConstruct(&threadEngine, 16, 16), 0);
        RtcpSession *fromEngineThread = rtcpOpen(kOwnSsrc, 0, "me");
        ASSERT_NE(fromEngineThread, nullptr);
        // Copied out because the session is closed before the thread ends. The close comes before
        // the engine's destruction, as the session is registered with it.
        registeredWith = fromEngineThread->selectEngine;
        rtcpClose(fromEngineThread);
        QelSelectDestruct(threadEngine, 16);
    }).join();
    // Without this difference the next check could not tell the thread's engine from the module's.
    // Both pointers are only compared here, the engine being gone.
    EXPECT_NE(threadEngine, rtcpModuleEngine());
    EXPECT_EQ(registeredWith, threadEngine);
    rtcpClose(fromPlainThread);
}

}  // namespace
