// Every injectable core call on each open and init path fails in turn. Each
// failure must give the result the library documents, leave the module and
// the session as documented, leak no descriptor (and, under the address
// sanitizer, no memory), and the same call without the fault must succeed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "core/fault.h"
#include "reliability_fixture.h"
#include "rtcp/rtcp_session.h"
#include "rtp/rtp_session.h"

namespace {

constexpr int32_t kInjected = -4242;

const char *pointName(QelFaultPoint point) {
    static const char *const names[] = {
        "Any", "CBaseInit", "AddressConstruct", "HostLocalGetAddress", "SocketConstruct", "SocketSetBuffers",
        "SocketSetBroadcast", "SocketSetBlocking", "SocketBind", "SocketSend", "SocketReceive",
        "SocketGetLocalAddress", "SocketGetBytesAvailable", "SocketJoinMulticastGroup", "FdConstruct",
        "SelectConstruct", "SelectGetThreadEngine", "SelectGetTimeoutInfo", "SelectAdd", "TimerStart",
        "LockConstruct", "MemoryAlloc", "ClockGet"};
    static_assert(sizeof names / sizeof names[0] == static_cast<size_t>(QelFaultPoint::Count));
    return names[static_cast<int32_t>(point)];
}

// One injectable core call of a path: its operation, and how many calls of
// that operation come before it on the path.
struct CoreCall {
    QelFaultPoint point;
    int32_t skip;
    std::string name() const { return std::string(pointName(point)) + " #" + std::to_string(skip + 1); }
};

// The injectable core calls that `path` makes when nothing fails.
std::vector<CoreCall> callsOf(const std::function<void()> &path) {
    QelFaultReset();
    path();
    std::vector<CoreCall> calls;
    int32_t total = 0;
    for (int32_t index = 1; index < static_cast<int32_t>(QelFaultPoint::Count); ++index) {
        const auto point = static_cast<QelFaultPoint>(index);
        const int32_t count = QelFaultCallCount(point);
        for (int32_t skip = 0; skip < count; ++skip) calls.push_back({point, skip});
        total += count;
    }
    EXPECT_EQ(total, QelFaultCallCount(QelFaultPoint::Any)) << "a call counted under no operation";
    QelFaultDisable();
    return calls;
}

// Runs `path` with `call` failing with kInjected.
void runFailing(const CoreCall &call, const std::function<void()> &path) {
    QelFaultReset();
    QelFaultArm(call.point, call.skip, kInjected);
    path();
    EXPECT_TRUE(QelFaultFired()) << call.name() << " was not reached";
    QelFaultDisable();
}

class FaultSweep : public ::testing::Test {
protected:
    void TearDown() override {
        QelFaultDisable();
        // Every start of the core was matched by a stop: one more stop is
        // refused. Every use of this thread's engine was dropped: it is gone.
        EXPECT_EQ(QelCBaseEnd(), QEL_ERROR_INVALID);
        QelSelectEngine *engine = nullptr;
        EXPECT_EQ(QelSelectGetThreadEngine(&engine), QEL_ERROR_NO_ENGINE);
    }
};

TEST_F(FaultSweep, RtpInitReturnsTheCoreStatusAndKeepsTheCount) {
    for (const bool firstUser : {true, false}) {
        SCOPED_TRACE(firstUser ? "first rtpInit" : "second rtpInit");
        if (!firstUser) {
            ASSERT_EQ(rtpInitEx(kLoopback), 0);
        }
        const std::vector<CoreCall> calls = callsOf([] { ASSERT_EQ(rtpInit(), 0); });
        rtpEnd();
        ASSERT_FALSE(calls.empty());
        for (const CoreCall &call : calls) {
            SCOPED_TRACE(call.name());
            if (firstUser) {
                std::fill(std::begin(rtpModule.localIpTable.ip), std::end(rtpModule.localIpTable.ip), 0u);
                rtpModule.randomGenerator = QelRandomGenerator{};
            }
            const int32_t countBefore = rtpModule.initCount;
            const int descriptors = openDescriptorCount();
            int32_t status = 0;
            runFailing(call, [&] { status = rtpInit(); });
            EXPECT_EQ(status, kInjected);
            EXPECT_EQ(rtpModule.initCount, countBefore);
            EXPECT_EQ(openDescriptorCount(), descriptors);
            if (firstUser) {
                // The core was stopped again, and no engine was left behind.
                EXPECT_EQ(QelCBaseEnd(), QEL_ERROR_INVALID);
                QelSelectEngine *engine = nullptr;
                EXPECT_EQ(QelSelectGetThreadEngine(&engine), QEL_ERROR_NO_ENGINE);
                if (call.point == QelFaultPoint::SelectConstruct) {
                    // Only the engine failed: the host addresses and the generator are in place.
                    EXPECT_NE(rtpModule.localIpTable.ip[0], 0u);
                    EXPECT_NE(rtpModule.randomGenerator.state, 0u);
                }
            }
            ASSERT_EQ(rtpInit(), 0);
            rtpEnd();
        }
        if (!firstUser) rtpEnd();
    }
}

TEST_F(FaultSweep, RtcpInitReturnsTheCoreStatusOrInitErrorAndKeepsTheCount) {
    for (const bool firstUser : {true, false}) {
        SCOPED_TRACE(firstUser ? "first rtcpInit" : "second rtcpInit");
        if (!firstUser) {
            ASSERT_EQ(rtcpInitEx(kLoopback), 0);
        }
        const std::vector<CoreCall> calls = callsOf([] { ASSERT_EQ(rtcpInit(), 0); });
        rtcpEnd();
        ASSERT_FALSE(calls.empty());
        for (const CoreCall &call : calls) {
            SCOPED_TRACE(call.name());
            rtcpSetLocalAddress(0x0A000001);
            const int32_t countBefore = rtcpModule.initCount;
            const int descriptors = openDescriptorCount();
            int32_t status = 0;
            runFailing(call, [&] { status = rtcpInit(); });
            EXPECT_EQ(status, call.point == QelFaultPoint::CBaseInit ? kInjected : RTCP_ERROR_INIT);
            EXPECT_EQ(rtcpModule.initCount, countBefore);
            EXPECT_EQ(openDescriptorCount(), descriptors);
            if (firstUser) {
                EXPECT_EQ(QelCBaseEnd(), QEL_ERROR_INVALID);
                QelSelectEngine *engine = nullptr;
                EXPECT_EQ(QelSelectGetThreadEngine(&engine), QEL_ERROR_NO_ENGINE);
                if (call.point == QelFaultPoint::HostLocalGetAddress) {
                    EXPECT_EQ(rtcpModule.localAddress, 0u);
                }
            }
            ASSERT_EQ(rtcpInit(), 0);
            rtcpEnd();
        }
        if (!firstUser) rtcpEnd();
    }
}

// Both modules started on this thread, bound to 127.0.0.1.
class FaultSweepOnModules : public FaultSweep {
protected:
    void SetUp() override {
        ASSERT_EQ(rtpInitEx(kLoopback), 0);
        ASSERT_EQ(rtcpInitEx(kLoopback), 0);
    }
    void TearDown() override {
        rtcpEnd();
        rtpEnd();
        FaultSweep::TearDown();
    }
};

// Failures an RTCP open notes and goes on from: the session opens and
// at worst receives nothing.
const std::set<QelFaultPoint> kRtcpOpenSurvives = {QelFaultPoint::SocketSetBuffers, QelFaultPoint::FdConstruct,
                                                   QelFaultPoint::SelectGetThreadEngine, QelFaultPoint::SelectAdd};

struct OpenPath {
    const char *name;
    std::function<void *(void *memory, int32_t size)> open;
    std::function<void(void *session)> checkOpen;  // what an opened session offers
    std::function<void(void *session)> close;
    std::set<QelFaultPoint> survives;
    int32_t callerMemory;  // bytes of caller memory the open is given, 0 for none
};

const char kCname[] = "sweep@127.0.0.1";

std::vector<OpenPath> openPaths() {
    const auto rtpOpened = [](void *session) {
        EXPECT_NE(rtpGetPort(static_cast<RtpSessionHandle>(session)), 0);
    };
    const auto rtpClosing = [](void *session) { EXPECT_EQ(rtpClose(static_cast<RtpSessionHandle>(session)), 0); };
    const auto rtcpOpened = [](void *session) {
        EXPECT_NE(rtcpGetPort(static_cast<RtcpSessionHandle>(session)), 0);
    };
    const auto rtcpClosing = [](void *session) {
        EXPECT_EQ(rtcpClose(static_cast<RtcpSessionHandle>(session)), 0);
    };
    std::set<QelFaultPoint> rtpOpenExSurvives = kRtcpOpenSurvives;
    return {
        {"rtpOpen", [](void *, int32_t) -> void * { return rtpOpen(0, 0, 0); }, rtpOpened, rtpClosing,
         {QelFaultPoint::SocketSetBuffers}, 0},
        {"rtpOpenEx",
         [](void *, int32_t) -> void * { return rtpOpenEx(0, 0, 0, kCname); },
         [](void *session) {
             auto *rtp = static_cast<RtpSessionHandle>(session);
             EXPECT_NE(rtpGetPort(rtp), 0);
             ASSERT_NE(rtpGetRTCPSession(rtp), nullptr);
             EXPECT_EQ(rtcpGetSSRC(rtpGetRTCPSession(rtp)), rtpGetSSRC(rtp));
         },
         rtpClosing, rtpOpenExSurvives, 0},
        {"rtcpOpen", [](void *, int32_t) -> void * { return rtcpOpen(0x5EED, 0, kCname); }, rtcpOpened,
         rtcpClosing, kRtcpOpenSurvives, 0},
        {"rtcpOpenFrom",
         [](void *memory, int32_t size) -> void * { return rtcpOpenFrom(0x5EED, 0, kCname, 4, memory, size); },
         rtcpOpened, rtcpClosing, kRtcpOpenSurvives, rtcpGetAllocationSize(4)},
    };
}

TEST_F(FaultSweepOnModules, OpenFailsCleanlyOrSurvivesWhatItMayIgnore) {
    for (const OpenPath &path : openPaths()) {
        SCOPED_TRACE(path.name);
        std::vector<uint8_t> memory(static_cast<size_t>(path.callerMemory) + 16);
        // Memory of the session record's alignment, as callers give it.
        void *block = memory.data() + (16 - reinterpret_cast<uintptr_t>(memory.data()) % 16) % 16;
        void *opened = nullptr;
        const std::vector<CoreCall> calls = callsOf([&] { opened = path.open(block, path.callerMemory); });
        ASSERT_NE(opened, nullptr);
        path.close(opened);
        ASSERT_FALSE(calls.empty());
        for (const CoreCall &call : calls) {
            SCOPED_TRACE(call.name());
            const int descriptors = openDescriptorCount();
            std::memset(block, 0xA5, static_cast<size_t>(path.callerMemory));
            void *session = nullptr;
            runFailing(call, [&] { session = path.open(block, path.callerMemory); });
            if (path.survives.count(call.point) != 0) {
                ASSERT_NE(session, nullptr);
                path.checkOpen(session);
                path.close(session);
            } else {
                EXPECT_EQ(session, nullptr);
                if (session != nullptr) path.close(session);
                // Caller memory that the open began to fill holds no stale
                // participant: the table behind the record is zeroed.
                const auto *bytes = static_cast<const uint8_t *>(block);
                const int32_t record = path.callerMemory > 0 ? rtcpGetAllocationSize(0) : 0;
                EXPECT_TRUE(std::all_of(bytes + record, bytes + path.callerMemory, [](uint8_t b) { return b == 0; }));
            }
            EXPECT_EQ(openDescriptorCount(), descriptors);

            session = path.open(block, path.callerMemory);
            ASSERT_NE(session, nullptr) << "the open without a fault";
            path.checkOpen(session);
            path.close(session);
            EXPECT_EQ(openDescriptorCount(), descriptors);
        }
    }
}

// Counts handler calls and consumes one datagram per call.
struct HandlerProbe {
    int calls = 0;
    static void onReadable(RtpSessionHandle session, void *context) {
        ++static_cast<HandlerProbe *>(context)->calls;
        uint8_t buffer[1500];
        RtpPacketInfo info{};
        rtpRead(session, buffer, sizeof buffer, &info);
    }
};

const uint8_t kRtpPacket[12] = {0x80, 0x60, 0x00, 0x01, 0, 0, 0, 160, 0xCA, 0xFE, 0xF0, 0x0D};

// Reads whatever waits on a session without a handler.
void drainSession(RtpSessionHandle session) {
    uint8_t buffer[1500];
    RtpPacketInfo info{};
    while (rtpGetAvailableBytes(session) > 0) rtpRead(session, buffer, sizeof buffer, &info);
}

// With a handler installed and the socket readable, the handler runs.
bool handlerRuns(RtpSessionHandle session, const UdpPeer &peer, HandlerProbe &probe,
                 std::chrono::milliseconds limit = std::chrono::milliseconds(1000)) {
    probe.calls = 0;
    peer.sendTo(rtpGetPort(session), kRtpPacket, sizeof kRtpPacket);
    return runEngineUntil([&] { return probe.calls > 0; }, limit);
}

TEST_F(FaultSweepOnModules, EventHandlerInstallAndRemovalSurviveEveryCoreFailure) {
    UdpPeer peer;
    RtpSessionHandle session = rtpOpen(0, 0, 0);
    ASSERT_NE(session, nullptr);
    HandlerProbe probe;
    const auto install = [&] { rtpSetEventHandler(session, HandlerProbe::onReadable, &probe); };
    const auto remove = [&] { rtpSetEventHandler(session, nullptr, nullptr); };

    const std::vector<CoreCall> installCalls = callsOf(install);
    remove();
    install();
    const std::vector<CoreCall> removalCalls = callsOf(remove);
    ASSERT_FALSE(installCalls.empty());

    for (const CoreCall &call : installCalls) {
        SCOPED_TRACE("installing, " + call.name());
        const int descriptors = openDescriptorCount();
        runFailing(call, install);
        // Without the thread's engine the module's serves; a socket left
        // blocking is still served when readable.
        if (call.point == QelFaultPoint::SelectGetThreadEngine || call.point == QelFaultPoint::SocketSetBlocking) {
            EXPECT_TRUE(handlerRuns(session, peer, probe));
        }
        remove();
        drainSession(session);
        install();
        EXPECT_TRUE(handlerRuns(session, peer, probe)) << "installing without a fault";
        remove();
        EXPECT_EQ(openDescriptorCount(), descriptors);
    }
    for (const CoreCall &call : removalCalls) {
        SCOPED_TRACE("removing, " + call.name());
        const int descriptors = openDescriptorCount();
        install();
        runFailing(call, remove);
        install();
        EXPECT_TRUE(handlerRuns(session, peer, probe)) << "installing again without a fault";
        remove();
        EXPECT_EQ(openDescriptorCount(), descriptors);
    }
    EXPECT_EQ(rtpClose(session), 0);
}

// A report from the session reaches the peer within `limit`.
bool reportArrives(const UdpPeer &peer, std::chrono::milliseconds limit) {
    std::vector<uint8_t> bytes;
    return runEngineUntil(
        [&] { return peer.receive(&bytes) >= 8 && (bytes[1] == 200 || bytes[1] == 201); }, limit);
}

TEST_F(FaultSweepOnModules, RemoteAddressFailureLeavesNoReportsUntilRetried) {
    rtcpSetReportPeriod(20'000'000);  // 20 ms
    UdpPeer peer;
    RtcpSessionHandle session = rtcpOpen(0x5EED, 0, kCname);
    ASSERT_NE(session, nullptr);
    const auto setRemote = [&] { rtcpSetRemoteAddress(session, kLoopback, peer.port()); };
    const std::vector<CoreCall> calls = callsOf(setRemote);
    rtcpStop(session);
    ASSERT_FALSE(calls.empty());

    for (const CoreCall &call : calls) {
        SCOPED_TRACE(call.name());
        peer.drain();
        runFailing(call, setRemote);
        if (call.point == QelFaultPoint::SelectGetTimeoutInfo) {
            // The module's timer queue stands in for the engine's.
            EXPECT_EQ(session->reportTimerRunning, 1u);
            EXPECT_TRUE(reportArrives(peer, std::chrono::milliseconds(1000)));
        } else {
            EXPECT_EQ(session->reportTimerRunning, 0u);
            EXPECT_FALSE(reportArrives(peer, std::chrono::milliseconds(100)));
        }
        setRemote();  // the retry
        EXPECT_EQ(session->reportTimerRunning, 1u);
        EXPECT_TRUE(reportArrives(peer, std::chrono::milliseconds(1000)));
        rtcpStop(session);
    }
    EXPECT_EQ(rtcpClose(session), 0);
    rtcpSetReportPeriod(5'000'000'000ULL);
}

}  // namespace
