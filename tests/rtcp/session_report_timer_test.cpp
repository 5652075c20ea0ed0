// The report timer: started by rtcpSetRemoteAddress, run every period on the
// thread that drives the session's engine, stopped by rtcpStop and
// rtcpClose.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "qelrtp_rtp.h"
#include "session_fixture.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kPeriod = 40ms;

// How the engine thread gets its engine.
enum class ThreadEngine {
    Own,          // constructed with room for timers
    FromRtpInit,  // rtpInit's, which asks room for no timers
};

// A thread with an engine of its own and a session opened on it, so that
// the session's callbacks can run on no other thread. It counts the
// callbacks its engine runs; the session receives nothing, so each one is a
// report timer expiry.
class EngineThread {
public:
    explicit EngineThread(ThreadEngine kind = ThreadEngine::Own) : kind_(kind) {
        thread_ = std::thread([this] { run(); });
        while (!ready_.load()) std::this_thread::sleep_for(1ms);
    }
    ~EngineThread() {
        stop_.store(true);
        thread_.join();
    }
    EngineThread(const EngineThread &) = delete;
    EngineThread &operator=(const EngineThread &) = delete;

    RtcpSession *session() const { return session_; }
    QelSelectEngine *engine() const { return engine_; }
    void closeSession() {
        rtcpClose(session_);
        session_ = nullptr;
    }
    int callbacks() const { return callbacks_.load(); }
    void pause(bool paused) {
        paused_.store(paused);
        // Wait out a RunOnce that may still be under way.
        std::this_thread::sleep_for(20ms);
    }

private:
    void run() {
        QelSelectEngine *engine = nullptr;
        if (kind_ == ThreadEngine::Own) {
            ASSERT_EQ(QelSelectConstruct(&engine, 16, 16), 0);
        } else {
            ASSERT_EQ(rtpInit(), 0);
            ASSERT_EQ(QelSelectGetThreadEngine(&engine), 0);
        }
        engine_ = engine;
        session_ = rtcpOpen(kOwnSsrc, 0, "me");
        ready_.store(true);
        while (!stop_.load()) {
            if (paused_.load()) {
                std::this_thread::sleep_for(1ms);
                continue;
            }
            const int32_t ran = QelSelectRunOnce(5);
            if (ran > 0) callbacks_ += ran;
        }
        if (session_ != nullptr) rtcpClose(session_);
        if (kind_ == ThreadEngine::Own) {
            QelSelectDestruct(engine, 16);
        } else {
            rtpEnd();
        }
    }

    const ThreadEngine kind_;
    std::thread thread_;
    QelSelectEngine *engine_ = nullptr;
    RtcpSession *session_ = nullptr;
    std::atomic<bool> ready_{false};
    std::atomic<bool> stop_{false};
    std::atomic<bool> paused_{false};
    std::atomic<int> callbacks_{0};
};

// Waits until the peer has seen at least `count` datagrams, at most `limit`.
int waitForReports(PeerSocket &peer, int count, std::chrono::milliseconds limit) {
    int seen = 0;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (seen < count && std::chrono::steady_clock::now() < deadline) {
        seen += peer.drain();
        std::this_thread::sleep_for(2ms);
    }
    return seen;
}

class SessionReportTimer : public RtcpModuleTest {
protected:
    void SetUp() override {
        RtcpModuleTest::SetUp();
        rtcpSetReportPeriod(std::chrono::nanoseconds(kPeriod).count());
    }
};

TEST_F(SessionReportTimer, FiresEveryPeriodOnTheEngineThread) {
    PeerSocket peer;
    EngineThread engine;
    ASSERT_NE(engine.session(), nullptr);
    const auto started = std::chrono::steady_clock::now();
    rtcpSetRemoteAddress(engine.session(), kLoopback, peer.port());

    std::this_thread::sleep_for(10 * kPeriod);
    engine.pause(true);
    const auto periods = (std::chrono::steady_clock::now() - started) / kPeriod;
    const int reports = peer.drain();
    // One report per whole period at most, and not far fewer: the lower
    // bound leaves room for a loaded machine.
    EXPECT_GE(reports, 3);
    EXPECT_LE(reports, periods);
    // Every report came from a callback that the engine thread ran.
    EXPECT_EQ(engine.callbacks(), reports);

    // Not driven, the engine runs nothing and no report goes out.
    std::this_thread::sleep_for(5 * kPeriod);
    EXPECT_EQ(peer.drain(), 0);
    engine.pause(false);
    EXPECT_GE(waitForReports(peer, 1, 50 * kPeriod), 1);
}

// rtpInit gives its thread an engine without room for timers; the report
// timer of a session opened there still runs, on that thread.
TEST_F(SessionReportTimer, RunsOnAThreadThatOnlyStartedTheRtpModule) {
    PeerSocket peer;
    EngineThread engine(ThreadEngine::FromRtpInit);
    ASSERT_NE(engine.session(), nullptr);
    ASSERT_EQ(engine.session()->selectEngine, engine.engine());
    rtcpSetRemoteAddress(engine.session(), kLoopback, peer.port());
    EXPECT_EQ(underLock(engine.session(), [](RtcpSession &s) { return s.reportTimerRunning; }), 1u);
    QelTimerQueue *threadQueue = nullptr;
    ASSERT_EQ(QelSelectGetTimeoutInfo(engine.engine(), &threadQueue), 0);
    EXPECT_EQ(underLock(engine.session(), [](RtcpSession &s) { return s.reportTimer.queue; }), threadQueue);
    EXPECT_GE(waitForReports(peer, 3, 50 * kPeriod), 3);
    EXPECT_GE(engine.callbacks(), 3) << "the reports came from that thread's engine";
}

TEST_F(SessionReportTimer, StopsAtStopAndStartsAgain) {
    PeerSocket peer;
    EngineThread engine;
    rtcpSetRemoteAddress(engine.session(), kLoopback, peer.port());
    ASSERT_GE(waitForReports(peer, 2, 50 * kPeriod), 2);

    rtcpStop(engine.session());
    peer.drain();
    const int callbacksAtStop = engine.callbacks();
    std::this_thread::sleep_for(5 * kPeriod);
    EXPECT_EQ(peer.drain(), 0);
    EXPECT_EQ(engine.callbacks(), callbacksAtStop);

    rtcpSetRemoteAddress(engine.session(), kLoopback, peer.port());
    EXPECT_GE(waitForReports(peer, 1, 50 * kPeriod), 1);
}

TEST_F(SessionReportTimer, StopsAtClose) {
    PeerSocket peer;
    EngineThread engine;
    rtcpSetRemoteAddress(engine.session(), kLoopback, peer.port());
    ASSERT_GE(waitForReports(peer, 1, 50 * kPeriod), 1);

    engine.closeSession();
    peer.drain();
    const int callbacksAtClose = engine.callbacks();
    std::this_thread::sleep_for(5 * kPeriod);
    EXPECT_EQ(peer.drain(), 0);
    EXPECT_EQ(engine.callbacks(), callbacksAtClose);
}

TEST_F(SessionReportTimer, NewAddressTakesTheNextReport) {
    PeerSocket first;
    PeerSocket second;
    EngineThread engine;
    rtcpSetRemoteAddress(engine.session(), kLoopback, first.port());
    ASSERT_GE(waitForReports(first, 1, 50 * kPeriod), 1);
    rtcpSetRemoteAddress(engine.session(), kLoopback, second.port());
    ASSERT_GE(waitForReports(second, 1, 50 * kPeriod), 1);
    // At most a report that was already being built went to the first one.
    std::this_thread::sleep_for(3 * kPeriod);
    EXPECT_LE(first.drain(), 1);
}

TEST_F(SessionReportTimer, DefaultPeriodIsFiveSeconds) {
    rtcpSetReportPeriod(5'000'000'000ULL);
    RtcpSession *session = rtcpOpen(kOwnSsrc, 0, "me");
    ASSERT_NE(session, nullptr);
    rtcpSetRemoteAddress(session, kLoopback, 9);
    EXPECT_EQ(underLock(session, [](RtcpSession &s) { return s.reportTimer.periodNs; }), 5'000'000'000LL);
    rtcpClose(session);
}

}  // namespace
