// Sessions reached from several threads at once: the application closes or
// changes a session while the engine thread runs its callbacks, a reader
// blocks while another thread closes, and several threads open and close
// sessions on engines of their own. Run under ThreadSanitizer and
// AddressSanitizer, these show races and uses after free; each case also
// checks that no callback runs once the call that ends it has returned.
#include <gtest/gtest.h>
#include <sys/syscall.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "reliability_fixture.h"
#include "support/free_port.h"
#include "rtcp/rtcp_session.h"

namespace {

using std::chrono::milliseconds;

const char kCname[] = "threads@127.0.0.1";
const uint8_t kRtpPacket[12] = {0x80, 0x60, 0x00, 0x07, 0, 0, 0, 160, 0xCA, 0xFE, 0xF0, 0x0D};
// An RR from a peer source, without report blocks.
const uint8_t kReceiverReport[8] = {0x80, 201, 0x00, 0x01, 0x00, 0x00, 0x12, 0x34};

// The thread that starts both modules and drives their engine, as a host
// application's media thread does.
class EngineThread {
public:
    EngineThread() {
        std::promise<bool> started;
        std::future<bool> ready = started.get_future();
        thread_ = std::thread([this, &started] {
            const bool up = rtpInitEx(kLoopback) == 0 && rtcpInitEx(kLoopback) == 0;
            started.set_value(up);
            while (up && !stop_.load()) QelSelectRunOnce(2);
            if (up) {
                rtcpEnd();
                rtpEnd();
            }
        });
        up_ = ready.get();
    }
    ~EngineThread() {
        stop_.store(true);
        thread_.join();
    }
    bool up() const { return up_; }

private:
    std::atomic<bool> stop_{false};
    bool up_ = false;
    std::thread thread_;
};

// Sends datagrams to a port as fast as the loop allows until stopped.
class Flood {
public:
    Flood(uint16_t port, const uint8_t *bytes, size_t size)
        : thread_([this, port, bytes, size] {
              UdpPeer peer;
              while (!stop_.load()) {
                  peer.sendTo(port, bytes, size);
                  std::this_thread::sleep_for(std::chrono::microseconds(20));
              }
          }) {}
    ~Flood() {
        stop_.store(true);
        thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// What a session's callbacks saw, and whether one ran after the call that
// should have ended them returned.
struct CallbackLog {
    std::atomic<int> rtpCalls{0};
    std::atomic<int> rtcpCalls{0};
    std::atomic<bool> ended{false};
    std::atomic<int> callsAfterEnd{0};

    void note(std::atomic<int> &calls) {
        ++calls;
        if (ended.load()) ++callsAfterEnd;
    }
};

// Reads a few of the datagrams waiting, reporting them to the attached
// RTCP session, as a media handler does.
void onRtpReadable(RtpSessionHandle session, void *context) {
    auto *log = static_cast<CallbackLog *>(context);
    log->note(log->rtpCalls);
    uint8_t buffer[1500];
    RtpPacketInfo info{};
    for (int i = 0; i < 8; ++i) {
        if (rtpReadEx(session, buffer, sizeof buffer, 160, &info) == QEL_ERROR_WOULD_BLOCK) break;
    }
}

void onRtcpReceived(RtcpSessionHandle, void *context, uint32_t) {
    auto *log = static_cast<CallbackLog *>(context);
    log->note(log->rtcpCalls);
}

bool waitFor(const std::function<bool()> &done, milliseconds limit = milliseconds(3000)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(milliseconds(1));
    }
    return true;
}

class Concurrency : public ::testing::Test {
protected:
    void SetUp() override { rtcpSetReportPeriod(1'000'000); }  // 1 ms: the timer fires all the time
    void TearDown() override { rtcpSetReportPeriod(5'000'000'000ULL); }
};

TEST_F(Concurrency, RtpSessionClosedWhileTheEngineRunsItsHandler) {
    EngineThread engine;
    ASSERT_TRUE(engine.up());
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        CallbackLog log;
        RtpSessionHandle session = rtpOpen(0, 0, 0);
        ASSERT_NE(session, nullptr);
        rtpSetEventHandler(session, onRtpReadable, &log);
        {
            Flood media(rtpGetPort(session), kRtpPacket, sizeof kRtpPacket);
            ASSERT_TRUE(waitFor([&] { return log.rtpCalls > 0; }));
            EXPECT_EQ(rtpClose(session), 0);
            log.ended = true;
            std::this_thread::sleep_for(milliseconds(2));
        }
        EXPECT_EQ(log.callsAfterEnd, 0);
    }
}

// The RTP session with its RTCP session attached: the RTP handler, the RTCP
// reception and the report timer all run on the engine thread at the close.
TEST_F(Concurrency, SessionPairClosedWhileTheEngineRunsItsHandlerReceptionAndReportTimer) {
    EngineThread engine;
    ASSERT_TRUE(engine.up());
    UdpPeer reportSink;
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        CallbackLog log;
        RtpSessionHandle session = rtpOpenEx(0, 0, 0, kCname);
        ASSERT_NE(session, nullptr);
        RtcpSessionHandle rtcp = rtpGetRTCPSession(session);
        const uint16_t rtcpPort = rtcpGetPort(rtcp);
        rtcpSetRTCPRecvEventHandler(rtcp, onRtcpReceived, &log);
        rtcpSetRemoteAddress(rtcp, kLoopback, reportSink.port());
        rtpSetEventHandler(session, onRtpReadable, &log);
        {
            Flood media(rtpGetPort(session), kRtpPacket, sizeof kRtpPacket);
            Flood reports(rtcpPort, kReceiverReport, sizeof kReceiverReport);
            ASSERT_TRUE(waitFor([&] { return log.rtpCalls > 0 && log.rtcpCalls > 0; }));
            EXPECT_EQ(rtpClose(session), 0);
            log.ended = true;
            // Reports sent before the close are all in the sink by now.
            reportSink.drain();
            std::this_thread::sleep_for(milliseconds(round % 5 == 0 ? 20 : 2));
        }
        EXPECT_EQ(log.callsAfterEnd, 0);
        std::vector<uint8_t> bytes;
        uint16_t from = 0;
        while (reportSink.receive(&bytes, &from) >= 0) EXPECT_NE(from, rtcpPort) << "a report after the close";
    }
}

// rtpClose must not close the attached RTCP session while the engine thread
// is still inside the RTP handler, which reaches that RTCP session through
// rtpReadEx. The RTCP session lives in caller memory here, so that a close
// under the running handler shows as a destroyed socket in the record.
TEST_F(Concurrency, CloseKeepsTheAttachedRtcpSessionUntilTheRunningHandlerReturns) {
    EngineThread engine;
    ASSERT_TRUE(engine.up());
    UdpPeer peer;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        RtpSessionHandle session = rtpOpen(0, 0, 0);
        ASSERT_NE(session, nullptr);
        const int32_t size = rtcpGetAllocationSize(4);
        std::vector<std::max_align_t> memory(static_cast<size_t>(size) / sizeof(std::max_align_t) + 1);
        RtcpSessionHandle rtcp = rtcpOpenFrom(rtpGetSSRC(session), 0, kCname, 4, memory.data(), size);
        ASSERT_NE(rtcp, nullptr);
        rtpSetRTCPSession(session, rtcp);

        struct SlowHandler {
            RtcpSessionHandle rtcp;
            std::atomic<bool> inside{false};
            std::atomic<bool> rtcpClosedUnderneath{false};
            static void onReadable(RtpSessionHandle s, void *context) {
                auto *self = static_cast<SlowHandler *>(context);
                self->inside = true;
                std::this_thread::sleep_for(milliseconds(50));
                if (self->rtcp->socket.handle < 0) self->rtcpClosedUnderneath = true;
                uint8_t buffer[1500];
                RtpPacketInfo info{};
                rtpReadEx(s, buffer, sizeof buffer, 0, &info);
            }
        } handler{rtcp};
        rtpSetEventHandler(session, SlowHandler::onReadable, &handler);
        peer.sendTo(rtpGetPort(session), kRtpPacket, sizeof kRtpPacket);
        ASSERT_TRUE(waitFor([&] { return handler.inside.load(); }));
        EXPECT_EQ(rtpClose(session), 0);
        EXPECT_FALSE(handler.rtcpClosedUnderneath) << "the RTCP session was closed under the running handler";
    }
}

TEST_F(Concurrency, RtcpSessionClosedWhileItsTimerAndReceptionRun) {
    EngineThread engine;
    ASSERT_TRUE(engine.up());
    UdpPeer reportSink;
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        CallbackLog log;
        RtcpSessionHandle rtcp = rtcpOpen(0xC0FFEE00u + static_cast<uint32_t>(round), 0, kCname);
        ASSERT_NE(rtcp, nullptr);
        const uint16_t port = rtcpGetPort(rtcp);
        rtcpSetRTCPRecvEventHandler(rtcp, onRtcpReceived, &log);
        rtcpSetRemoteAddress(rtcp, kLoopback, reportSink.port());
        {
            Flood reports(port, kReceiverReport, sizeof kReceiverReport);
            ASSERT_TRUE(waitFor([&] { return log.rtcpCalls > 0 && reportSink.drain() > 0; }));
            EXPECT_EQ(rtcpClose(rtcp), 0);
            log.ended = true;
            reportSink.drain();
            std::this_thread::sleep_for(milliseconds(2));
        }
        EXPECT_EQ(log.callsAfterEnd, 0);
        std::vector<uint8_t> bytes;
        uint16_t from = 0;
        while (reportSink.receive(&bytes, &from) >= 0) EXPECT_NE(from, port) << "a report after the close";
    }
}

TEST_F(Concurrency, HandlerRemovedWhileTheSocketIsReadable) {
    EngineThread engine;
    ASSERT_TRUE(engine.up());
    RtpSessionHandle session = rtpOpen(0, 0, 0);
    ASSERT_NE(session, nullptr);
    const uint16_t port = rtpGetPort(session);
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        CallbackLog log;
        rtpSetEventHandler(session, onRtpReadable, &log);
        {
            Flood media(port, kRtpPacket, sizeof kRtpPacket);
            ASSERT_TRUE(waitFor([&] { return log.rtpCalls > 0; }));
            rtpSetEventHandler(session, nullptr, nullptr);
            log.ended = true;
            std::this_thread::sleep_for(milliseconds(2));
        }
        EXPECT_EQ(log.callsAfterEnd, 0);
        // The socket blocks again. One more datagram, since under load the
        // handler may have drained all the flood sent.
        UdpPeer().sendTo(port, kRtpPacket, sizeof kRtpPacket);
        uint8_t buffer[1500];
        RtpPacketInfo info{};
        EXPECT_EQ(rtpRead(session, buffer, sizeof buffer, &info), 0);
        while (rtpGetAvailableBytes(session) > 0) rtpRead(session, buffer, sizeof buffer, &info);
    }
    EXPECT_EQ(rtpClose(session), 0);
}

struct TaggedContext {
    int tag;
    std::atomic<int> *mismatches;
    std::atomic<int> calls{0};
};

// A handler that knows which context it was installed with.
template <int Tag>
void onTagged(RtpSessionHandle session, void *context) {
    auto *tagged = static_cast<TaggedContext *>(context);
    if (tagged->tag != Tag) ++*tagged->mismatches;
    ++tagged->calls;
    uint8_t buffer[1500];
    RtpPacketInfo info{};
    rtpRead(session, buffer, sizeof buffer, &info);
}

// Each handler is installed with a context of its own; the engine thread
// must never call one handler with the other's context while the
// application swaps them.
TEST_F(Concurrency, HandlerReplacedWhileTheEngineRunsItIsCalledWithItsOwnContext) {
    EngineThread engine;
    ASSERT_TRUE(engine.up());
    std::atomic<int> mismatches{0};
    TaggedContext first{1, &mismatches};
    TaggedContext second{2, &mismatches};
    const RtpEventHandler onFirst = onTagged<1>;
    const RtpEventHandler onSecond = onTagged<2>;
    RtpSessionHandle session = rtpOpen(0, 0, 0);
    ASSERT_NE(session, nullptr);
    rtpSetEventHandler(session, onFirst, &first);
    {
        Flood media(rtpGetPort(session), kRtpPacket, sizeof kRtpPacket);
        ASSERT_TRUE(waitFor([&] { return first.calls > 0; }));
        for (int swap = 0; swap < 4000; ++swap) {
            if (swap % 2 == 0) {
                rtpSetEventHandler(session, onSecond, &second);
            } else {
                rtpSetEventHandler(session, onFirst, &first);
            }
            if (swap % 64 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        EXPECT_EQ(rtpClose(session), 0);
    }
    EXPECT_GT(second.calls, 0);
    EXPECT_EQ(mismatches, 0);
}

// The application stops and restarts the reports, and accounts RTP itself,
// while the engine thread receives RTCP and runs the report timer.
TEST_F(Concurrency, ReportsStoppedAndRestartedWhileReceptionAndTimerRun) {
    EngineThread engine;
    ASSERT_TRUE(engine.up());
    UdpPeer reportSink;
    CallbackLog log;
    RtcpSessionHandle rtcp = rtcpOpen(0xAB5EAB5E, 0, kCname);
    ASSERT_NE(rtcp, nullptr);
    const uint16_t port = rtcpGetPort(rtcp);
    rtcpSetRTCPRecvEventHandler(rtcp, onRtcpReceived, &log);
    {
        Flood reports(port, kReceiverReport, sizeof kReceiverReport);
        for (int round = 0; round < 300; ++round) {
            rtcpSetRemoteAddress(rtcp, kLoopback, reportSink.port());
            for (uint16_t sequence = 0; sequence < 20; ++sequence) {
                rtcpRTPPacketRecv(rtcp, 0x600D0000u + (round % 3), 160u * sequence, 160u * sequence, sequence);
                rtcpRTPPacketSent(rtcp, 160, 160u * sequence);
            }
            std::this_thread::sleep_for(std::chrono::microseconds(round % 10 == 0 ? 3000 : 100));
            if (round % 7 == 0) rtcpSetSSRC(rtcp, 0xAB5E0000u + static_cast<uint32_t>(round));
            rtcpStop(rtcp);
        }
        EXPECT_GT(log.rtcpCalls, 0);
        EXPECT_GT(reportSink.drain(), 0);
        EXPECT_EQ(rtcpClose(rtcp), 0);
        log.ended = true;
    }
    EXPECT_EQ(log.callsAfterEnd, 0);
}

// True once the thread `tid` of this process waits in a receive call.
bool blockedInReceive(long tid) {
    const std::string path = "/proc/self/task/" + std::to_string(tid) + "/syscall";
    FILE *file = std::fopen(path.c_str(), "r");
    if (file == nullptr) return false;
    long number = -1;
    const int read = std::fscanf(file, "%ld", &number);
    std::fclose(file);
    return read == 1 && (number == SYS_recvfrom || number == SYS_recvmsg);
}

struct BlockedReadCase {
    const char *name;
    bool withRtcp;  // rtpOpenEx and rtpReadEx, else rtpOpen and rtpRead
};

TEST_F(Concurrency, CloseWakesAReaderBlockedOnAnotherThread) {
    ASSERT_EQ(rtpInitEx(kLoopback), 0);
    ASSERT_EQ(rtcpInitEx(kLoopback), 0);
    for (const BlockedReadCase &readCase : {BlockedReadCase{"rtpRead", false}, BlockedReadCase{"rtpReadEx", true}}) {
        for (int round = 0; round < 20; ++round) {
            SCOPED_TRACE(std::string(readCase.name) + ", round " + std::to_string(round));
            RtpSessionHandle session = readCase.withRtcp ? rtpOpenEx(0, 0, 0, kCname) : rtpOpen(0, 0, 0);
            ASSERT_NE(session, nullptr);
            std::atomic<long> readerTid{0};
            std::promise<int32_t> result;
            std::future<int32_t> done = result.get_future();
            std::thread reader([&, session] {
                readerTid = syscall(SYS_gettid);
                uint8_t buffer[1500];
                RtpPacketInfo info{};
                result.set_value(readCase.withRtcp ? rtpReadEx(session, buffer, sizeof buffer, 0, &info)
                                                   : rtpRead(session, buffer, sizeof buffer, &info));
            });
            ASSERT_TRUE(waitFor([&] { return readerTid != 0 && blockedInReceive(readerTid); }));
            EXPECT_EQ(rtpClose(session), 0);
            const bool woke = done.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
            EXPECT_TRUE(woke) << "the reader stays blocked after the close";
            if (!woke) {
                reader.detach();
                break;
            }
            EXPECT_EQ(done.get(), RTP_ERROR_CLOSED);
            reader.join();
        }
    }
    rtcpEnd();
    rtpEnd();
}

// A reader blocked in rtpReadEx that a real packet wakes just as another
// thread closes the session may go on to account that packet: the close must
// not free the RTP record or close the attached RTCP session under it. A
// reader still inside when the close begins learns of it.
TEST_F(Concurrency, CloseRacingAPacketThatWakesABlockedReadEx) {
    ASSERT_EQ(rtpInitEx(kLoopback), 0);
    ASSERT_EQ(rtcpInitEx(kLoopback), 0);
    UdpPeer peer;
    for (int round = 0; round < 100; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        RtpSessionHandle session = rtpOpenEx(0, 0, 0, kCname);
        ASSERT_NE(session, nullptr);
        const uint16_t port = rtpGetPort(session);
        std::atomic<long> readerTid{0};
        std::thread reader([&, session] {
            readerTid = syscall(SYS_gettid);
            uint8_t buffer[1500];
            RtpPacketInfo info{};
            const int32_t result = rtpReadEx(session, buffer, sizeof buffer, 0, &info);
            EXPECT_TRUE(result == 0 || result == RTP_ERROR_CLOSED) << result;
        });
        ASSERT_TRUE(waitFor([&] { return readerTid != 0 && blockedInReceive(readerTid); }));
        peer.sendTo(port, kRtpPacket, sizeof kRtpPacket);
        EXPECT_EQ(rtpClose(session), 0);
        reader.join();
    }
    rtcpEnd();
    rtpEnd();
}

// ---- Readers meeting a close -------------------------------------------

// Not RTP: shorter than the fixed header, as a stray probe on the port is.
const uint8_t kJunk[4] = {0x00, 0x01, 0x00, 0x00};

// An RTP session, with an RTCP session attached when asked, in memory that
// outlives the threads reading it: a reader that calls again after the
// close meets RTP_ERROR_CLOSED there, not freed memory.
class SessionInOwnMemory {
public:
    explicit SessionInOwnMemory(bool withRtcp)
        : rtpMemory_(words(rtpGetAllocationSize())), rtcpMemory_(words(rtcpGetAllocationSize(4))) {
        session_ = rtpOpenFrom(0, 0, 0, rtpMemory_.data(), rtpGetAllocationSize());
        if (session_ == nullptr || !withRtcp) return;
        RtcpSessionHandle rtcp =
            rtcpOpenFrom(rtpGetSSRC(session_), 0, kCname, 4, rtcpMemory_.data(), rtcpGetAllocationSize(4));
        if (rtcp == nullptr) {
            rtpClose(session_);
            session_ = nullptr;
            return;
        }
        rtpSetRTCPSession(session_, rtcp);
    }
    SessionInOwnMemory(const SessionInOwnMemory &) = delete;
    SessionInOwnMemory &operator=(const SessionInOwnMemory &) = delete;

    RtpSessionHandle handle() const { return session_; }

private:
    static std::vector<std::max_align_t> words(int32_t bytes) {
        return std::vector<std::max_align_t>(static_cast<size_t>(bytes) / sizeof(std::max_align_t) + 1);
    }
    std::vector<std::max_align_t> rtpMemory_;
    std::vector<std::max_align_t> rtcpMemory_;
    RtpSessionHandle session_ = nullptr;
};

// A host's read loop: reads until the session says it is closed, whatever
// else comes back; bounded in calls and in time. Returns the last status.
int32_t readUntilClosed(RtpSessionHandle session, bool withReport, std::atomic<int> *reads) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    uint8_t buffer[1500];
    RtpPacketInfo info{};
    int32_t status = 0;
    for (int call = 0; call < 10'000'000 && status != RTP_ERROR_CLOSED; ++call) {
        status = withReport ? rtpReadEx(session, buffer, sizeof buffer, 160, &info)
                            : rtpRead(session, buffer, sizeof buffer, &info);
        ++*reads;
        // A non-blocking socket (a handler is installed) is polled, not spun on.
        if (status == QEL_ERROR_WOULD_BLOCK) std::this_thread::sleep_for(std::chrono::microseconds(50));
        if (call % 1024 == 0 && std::chrono::steady_clock::now() > deadline) break;
    }
    return status;
}

// A reader loop that re-enters at every -1 a junk datagram gives: the close
// wakes it with RTP_ERROR_CLOSED, and once rtpClose returns no thread is in
// a receive on the socket, so its port (and the RTCP port) can be bound.
TEST_F(Concurrency, ReaderLoopUnderJunkEndsWithClosedAndThePortsAreFreeOnceCloseReturns) {
    ASSERT_EQ(rtpInitEx(kLoopback), 0);
    ASSERT_EQ(rtcpInitEx(kLoopback), 0);
    for (const BlockedReadCase &readCase : {BlockedReadCase{"rtpRead", false}, BlockedReadCase{"rtpReadEx", true}}) {
        for (int round = 0; round < 20; ++round) {
            SCOPED_TRACE(std::string(readCase.name) + ", round " + std::to_string(round));
            SessionInOwnMemory owned(readCase.withRtcp);
            RtpSessionHandle session = owned.handle();
            ASSERT_NE(session, nullptr);
            const uint16_t port = rtpGetPort(session);
            const uint16_t rtcpPort = readCase.withRtcp ? rtcpGetPort(rtpGetRTCPSession(session)) : 0;
            std::atomic<int> reads{0};
            std::future<int32_t> reader = std::async(std::launch::async, [&, session] {
                return readUntilClosed(session, readCase.withRtcp, &reads);
            });
            {
                Flood junk(port, kJunk, sizeof kJunk);
                EXPECT_TRUE(waitFor([&] { return reads.load() > 20 + round; }));
                EXPECT_EQ(rtpClose(session), 0);
                EXPECT_TRUE(portFree(port)) << "a reader still holds the socket";
                if (rtcpPort != 0) {
                    EXPECT_TRUE(portFree(rtcpPort));
                }
            }
            ASSERT_EQ(reader.wait_for(std::chrono::seconds(20)), std::future_status::ready);
            EXPECT_EQ(reader.get(), RTP_ERROR_CLOSED);
        }
    }
    rtcpEnd();
    rtpEnd();
}

// The handler closes its own session while another thread reads it: the
// close neither waits for the handler it runs in nor leaves the reader inside.
TEST_F(Concurrency, CloseFromInsideTheSessionsOwnHandlerWhileAnotherThreadReads) {
    EngineThread engine;
    ASSERT_TRUE(engine.up());
    struct ClosingHandler {
        std::atomic<bool> closed{false};
        static void onReadable(RtpSessionHandle session, void *context) {
            auto *self = static_cast<ClosingHandler *>(context);
            EXPECT_EQ(rtpClose(session), 0);
            self->closed = true;
        }
    };
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        SessionInOwnMemory owned(round % 2 == 1);
        RtpSessionHandle session = owned.handle();
        ASSERT_NE(session, nullptr);
        const uint16_t port = rtpGetPort(session);
        ClosingHandler handler;
        rtpSetEventHandler(session, ClosingHandler::onReadable, &handler);
        std::atomic<int> reads{0};
        std::future<int32_t> reader =
            std::async(std::launch::async, [&, session] { return readUntilClosed(session, round % 2 == 1, &reads); });
        {
            Flood media(port, kRtpPacket, sizeof kRtpPacket);
            EXPECT_TRUE(waitFor([&] { return handler.closed.load(); }));
        }
        ASSERT_EQ(reader.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        EXPECT_EQ(reader.get(), RTP_ERROR_CLOSED);
        EXPECT_TRUE(portFree(port));
    }
}

// ---- Handlers swapped while they run ------------------------------------

// A handler that stays a while inside each call, so that a swap from
// another thread nearly always meets it running.
struct BusyContext {
    std::atomic<int> calls{0};
    std::atomic<bool> inside{false};
    std::atomic<int> *callsAfterSwap = nullptr;  // counted once the context was swapped out
    std::atomic<bool> swappedOut{false};

    void run() {
        inside = true;
        ++calls;
        if (swappedOut.load()) ++*callsAfterSwap;
        std::this_thread::sleep_for(std::chrono::microseconds(300));
        inside = false;
    }
};

void onBusyRtp(RtpSessionHandle session, void *context) {
    uint8_t buffer[1500];
    RtpPacketInfo info{};
    for (int i = 0; i < 64 && rtpRead(session, buffer, sizeof buffer, &info) != QEL_ERROR_WOULD_BLOCK; ++i) {
    }
    static_cast<BusyContext *>(context)->run();
}

void onBusyRtcp(RtcpSessionHandle, void *context, uint32_t) { static_cast<BusyContext *>(context)->run(); }

struct SwapCase {
    const char *name;
    bool rtcp;  // the RTCP receive handler, else the RTP event handler
};

// Installs `context` with the case's busy handler, or removes the handler
// when it is null.
void installBusy(const SwapCase &swapCase, RtpSessionHandle session, BusyContext *context) {
    if (swapCase.rtcp) {
        rtcpSetRTCPRecvEventHandler(rtpGetRTCPSession(session), context != nullptr ? onBusyRtcp : nullptr, context);
    } else {
        rtpSetEventHandler(session, context != nullptr ? onBusyRtp : nullptr, context);
    }
}

// Once a replacement or a removal returns, the old handler has returned and
// never runs again: its context is freed right away, so a late call is a
// use after free under AddressSanitizer and a race under ThreadSanitizer.
TEST_F(Concurrency, BusyHandlerReplacedOrRemovedFromAnotherThreadHasReturnedWhenTheCallDoes) {
    EngineThread engine;
    ASSERT_TRUE(engine.up());
    for (const SwapCase &swapCase : {SwapCase{"rtpSetEventHandler", false}, SwapCase{"rtcpSetRTCPRecvEventHandler", true}}) {
        SCOPED_TRACE(swapCase.name);
        RtpSessionHandle session = rtpOpenEx(0, 0, 0, kCname);
        ASSERT_NE(session, nullptr);
        const uint16_t port = swapCase.rtcp ? rtcpGetPort(rtpGetRTCPSession(session)) : rtpGetPort(session);
        std::atomic<int> callsAfterSwap{0};
        {
            Flood traffic(port, swapCase.rtcp ? kReceiverReport : kRtpPacket,
                          swapCase.rtcp ? sizeof kReceiverReport : sizeof kRtpPacket);
            for (int round = 0; round < 10; ++round) {
                SCOPED_TRACE("round " + std::to_string(round));
                auto first = std::make_unique<BusyContext>();
                first->callsAfterSwap = &callsAfterSwap;
                installBusy(swapCase, session, first.get());
                EXPECT_TRUE(waitFor([&] { return first->calls > 0; }));
                auto second = std::make_unique<BusyContext>();
                second->callsAfterSwap = &callsAfterSwap;
                installBusy(swapCase, session, second.get());
                first->swappedOut = true;
                EXPECT_FALSE(first->inside) << "the replaced handler still runs";
                first.reset();
                EXPECT_TRUE(waitFor([&] { return second->calls > 0; }));
                installBusy(swapCase, session, nullptr);
                second->swappedOut = true;
                EXPECT_FALSE(second->inside) << "the removed handler still runs";
                std::this_thread::sleep_for(milliseconds(1));
                second.reset();
            }
        }
        EXPECT_EQ(callsAfterSwap, 0);
        EXPECT_EQ(rtpClose(session), 0);
    }
}

// A handler that swaps the handler from inside, on the engine's own thread,
// must not wait for itself.
TEST_F(Concurrency, HandlerSwappedFromInsideItselfDoesNotWaitForItself) {
    EngineThread engine;
    ASSERT_TRUE(engine.up());
    struct SelfSwapping {
        RtpSessionHandle session;
        std::atomic<int> firstCalls{0};
        std::atomic<int> secondCalls{0};
        static void onFirstRtp(RtpSessionHandle session, void *context) {
            auto *self = static_cast<SelfSwapping *>(context);
            ++self->firstCalls;
            rtpSetEventHandler(session, onSecondRtp, context);
        }
        static void onSecondRtp(RtpSessionHandle session, void *context) {
            ++static_cast<SelfSwapping *>(context)->secondCalls;
            uint8_t buffer[1500];
            RtpPacketInfo info{};
            while (rtpRead(session, buffer, sizeof buffer, &info) != QEL_ERROR_WOULD_BLOCK) {
            }
        }
        static void onFirstRtcp(RtcpSessionHandle rtcp, void *context, uint32_t) {
            ++static_cast<SelfSwapping *>(context)->firstCalls;
            rtcpSetRTCPRecvEventHandler(rtcp, onSecondRtcp, context);
        }
        static void onSecondRtcp(RtcpSessionHandle rtcp, void *context, uint32_t) {
            ++static_cast<SelfSwapping *>(context)->secondCalls;
            rtcpSetRTCPRecvEventHandler(rtcp, nullptr, nullptr);  // and removes itself
        }
    };
    RtpSessionHandle session = rtpOpenEx(0, 0, 0, kCname);
    ASSERT_NE(session, nullptr);
    RtcpSessionHandle rtcp = rtpGetRTCPSession(session);
    SelfSwapping rtpSide{session};
    SelfSwapping rtcpSide{session};
    rtpSetEventHandler(session, SelfSwapping::onFirstRtp, &rtpSide);
    rtcpSetRTCPRecvEventHandler(rtcp, SelfSwapping::onFirstRtcp, &rtcpSide);
    UdpPeer peer;
    for (int datagram = 0; datagram < 3; ++datagram) {
        peer.sendTo(rtpGetPort(session), kRtpPacket, sizeof kRtpPacket);
        peer.sendTo(rtcpGetPort(rtcp), kReceiverReport, sizeof kReceiverReport);
    }
    EXPECT_TRUE(waitFor([&] { return rtpSide.secondCalls > 0 && rtcpSide.secondCalls > 0; }));
    EXPECT_EQ(rtpSide.firstCalls, 1);
    EXPECT_EQ(rtcpSide.firstCalls, 1);
    EXPECT_EQ(rtpClose(session), 0);
    EXPECT_EQ(rtcpSide.secondCalls, 1) << "removed from inside, it ran once";
}

// ---- Stress --------------------------------------------------------------

// Several threads each open sessions that two threads of their own read in
// loops, swap the handlers of some while the engine runs them, and close
// them under the readers, all at once.
TEST_F(Concurrency, ManyThreadsCloseSessionsThatOtherThreadsReadWhileHandlersAreSwapped) {
    EngineThread engine;
    ASSERT_TRUE(engine.up());
    constexpr int kClosers = 4;
    constexpr int kRounds = 8;
    std::atomic<int> failures{0};
    std::atomic<int> callsAfterSwap{0};
    std::vector<std::thread> closers;
    for (int closer = 0; closer < kClosers; ++closer) {
        closers.emplace_back([&, closer] {
            for (int round = 0; round < kRounds; ++round) {
                const bool withRtcp = (round + closer) % 2 == 1;
                const bool withHandler = round % 3 == 0;
                SessionInOwnMemory owned(withRtcp);
                RtpSessionHandle session = owned.handle();
                if (session == nullptr) {
                    ++failures;
                    continue;
                }
                const uint16_t port = rtpGetPort(session);
                std::atomic<int> reads{0};
                std::vector<std::future<int32_t>> readers;
                for (int reader = 0; reader < 2; ++reader) {
                    const bool withReport = withRtcp && reader == 1;
                    readers.push_back(std::async(std::launch::async, [&, session, withReport] {
                        return readUntilClosed(session, withReport, &reads);
                    }));
                }
                {
                    Flood media(port, round % 2 == 0 ? kJunk : kRtpPacket, round % 2 == 0 ? sizeof kJunk : sizeof kRtpPacket);
                    // Installed, replaced, removed, twice; each old context
                    // is freed as soon as the call returns.
                    std::unique_ptr<BusyContext> current;
                    for (int swap = 0; withHandler && swap < 6; ++swap) {
                        std::unique_ptr<BusyContext> next;
                        if (swap % 3 != 2) {
                            next = std::make_unique<BusyContext>();
                            next->callsAfterSwap = &callsAfterSwap;
                        }
                        rtpSetEventHandler(session, next != nullptr ? onBusyRtp : nullptr, next.get());
                        if (current != nullptr) {
                            current->swappedOut = true;
                            if (current->inside) ++failures;
                        }
                        current = std::move(next);
                        if (current != nullptr) waitFor([&] { return current->calls > 0; }, milliseconds(500));
                    }
                    if (!waitFor([&] { return reads.load() > 10; })) ++failures;
                    rtpClose(session);
                    if (!portFree(port)) ++failures;
                }
                for (std::future<int32_t> &reader : readers) {
                    if (reader.wait_for(std::chrono::seconds(20)) != std::future_status::ready ||
                        reader.get() != RTP_ERROR_CLOSED)
                        ++failures;
                }
            }
        });
    }
    for (std::thread &thread : closers) thread.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(callsAfterSwap, 0);
}

// Each thread drives an engine of its own and opens, uses and closes
// sessions on it, all threads at once.
TEST_F(Concurrency, OpenAndCloseChurnOnSeveralThreadsEachWithItsOwnEngine) {
    EngineThread engine;
    ASSERT_TRUE(engine.up());
    constexpr int kThreads = 4;
    constexpr int kRounds = 25;
    std::atomic<int> failures{0};
    std::atomic<int> callsAfterClose{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            QelSelectEngine *own = nullptr;
            if (QelSelectConstruct(&own, 2048, 1024) != 0) {
                ++failures;
                return;
            }
            UdpPeer reportSink;
            for (int round = 0; round < kRounds; ++round) {
                CallbackLog log;
                RtpSessionHandle session = rtpOpenEx(0, 0, 0, kCname);
                if (session == nullptr) {
                    ++failures;
                    continue;
                }
                const uint16_t port = rtpGetPort(session);
                rtpSetRemoteAddress(session, kLoopback, port);  // talks to itself
                rtpSetEventHandler(session, onRtpReadable, &log);
                RtcpSessionHandle rtcp = rtpGetRTCPSession(session);
                rtcpSetRTCPRecvEventHandler(rtcp, onRtcpReceived, &log);
                rtcpSetRemoteAddress(rtcp, kLoopback, reportSink.port());
                for (int packet = 0; packet < 5; ++packet) {
                    uint8_t buffer[64] = {};
                    RtpPacketInfo info{};
                    info.dataOffset = 12;
                    info.timestamp = 160u * static_cast<uint32_t>(packet);
                    if (rtpWrite(session, buffer, 12 + 20, &info) != 0) ++failures;
                    QelSelectRunOnce(1);
                }
                runEngineUntil([&] { return log.rtpCalls > 0; }, milliseconds(500));
                if (log.rtpCalls == 0) ++failures;
                rtpClose(session);
                log.ended = true;
                QelSelectRunOnce(0);
                callsAfterClose += log.callsAfterEnd;
            }
            QelSelectDestruct(own, 1024);
        });
    }
    for (std::thread &thread : threads) thread.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(callsAfterClose, 0);
}

}  // namespace
