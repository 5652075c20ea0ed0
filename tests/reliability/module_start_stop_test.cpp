// Starting and stopping the RTP and RTCP modules from several threads: each
// stop drops exactly one engine use that a start made, the module's engine
// is always one that is still alive, and sessions opened between the starts
// and the stops are served. Each case runs in a child process, so that a
// double free or an abort fails the case instead of ending the suite.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "reliability_fixture.h"
#include "rtcp/rtcp_session.h"
#include "rtp/rtp_session.h"

namespace {

using std::chrono::milliseconds;

const char kCname[] = "modules@127.0.0.1";
const uint8_t kRtpPacket[12] = {0x80, 0x60, 0x00, 0x07, 0, 0, 0, 160, 0xCA, 0xFE, 0xF0, 0x0D};
// An RR from a peer source, without report blocks.
const uint8_t kReceiverReport[8] = {0x80, 201, 0x00, 0x01, 0x00, 0x00, 0x12, 0x34};

constexpr auto kChildLimit = std::chrono::seconds(60);

// Runs `body` in a child process and fails when the child fails a check,
// crashes, or has not ended within kChildLimit. The child leaves through
// exit(), so that the sanitizers' exit checks (leaks, reported races) count.
void inChildProcess(const std::function<void()> &body) {
    std::fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        body();
        std::fflush(nullptr);
        std::exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + kChildLimit;
    pid_t ended = 0;
    while ((ended = waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(milliseconds(5));
    }
    if (ended == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        FAIL() << "the child did not end within " << kChildLimit.count() << " s";
    }
    if (WIFSIGNALED(status)) {
        ADD_FAILURE() << "the child died of signal " << WTERMSIG(status);
    } else {
        EXPECT_EQ(WEXITSTATUS(status), 0) << "the child failed a check";
    }
}

// A thread that runs the tasks it is given one at a time, each to its end
// before run() returns, so that a test chooses the thread of every call.
class Worker {
public:
    Worker() : thread_([this] { serve(); }) {}
    ~Worker() {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            quit_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    Worker(const Worker &) = delete;
    Worker &operator=(const Worker &) = delete;

    void run(const std::function<void()> &task) {
        std::unique_lock<std::mutex> lock(mutex_);
        task_ = &task;
        wake_.notify_all();
        wake_.wait(lock, [&] { return task_ == nullptr; });
    }
    std::thread::id id() const { return thread_.get_id(); }

private:
    void serve() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return quit_ || task_ != nullptr; });
            if (task_ == nullptr) return;
            (*task_)();
            task_ = nullptr;
            wake_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    const std::function<void()> *task_ = nullptr;
    bool quit_ = false;
    std::thread thread_;
};

QelSelectEngine *threadEngine() {
    QelSelectEngine *engine = nullptr;
    QelSelectGetThreadEngine(&engine);
    return engine;
}

// The state that every balanced sequence of starts and stops ends in.
void expectNothingLeft(int descriptorsBefore) {
    EXPECT_EQ(rtpModule.initCount, 0);
    EXPECT_EQ(rtcpModule.initCount, 0);
    EXPECT_EQ(rtpModuleEngine(), nullptr);
    EXPECT_EQ(rtcpModuleEngine(), nullptr);
    EXPECT_EQ(QelCBaseEnd(), QEL_ERROR_INVALID) << "every core start was stopped";
    EXPECT_EQ(openDescriptorCount(), descriptorsBefore) << "an engine was left behind";
}

struct ModuleCase {
    const char *name;
    int32_t (*start)();
    void (*stop)();
    QelSelectEngine *(*moduleEngine)();
};

void PrintTo(const ModuleCase &c, std::ostream *out) { *out << c.name; }

const ModuleCase kModules[] = {
    {"Rtp", [] { return rtpInit(); }, [] { rtpEnd(); }, rtpModuleEngine},
    {"Rtcp", [] { return rtcpInit(); }, [] { EXPECT_EQ(rtcpEnd(), 0); }, rtcpModuleEngine},
};

// Where the two stops that follow starts on threads A and B come from.
enum class Stops { BothFromAThreadThatNeverStarted, EachOnItsStartingThread, LaterStartStoppedFirst };

struct StopCase {
    const char *name;
    Stops stops;
};

void PrintTo(const StopCase &c, std::ostream *out) { *out << c.name; }

class TwoStartingThreads : public ::testing::TestWithParam<std::tuple<ModuleCase, StopCase>> {};

TEST_P(TwoStartingThreads, EachStopDropsOneEngineThatAStartMade) {
    const ModuleCase &module = std::get<0>(GetParam());
    const Stops stops = std::get<1>(GetParam()).stops;
    inChildProcess([&] {
        const int descriptors = openDescriptorCount();
        {
            Worker a;
            Worker b;
            QelSelectEngine *engineA = nullptr;
            QelSelectEngine *engineB = nullptr;
            a.run([&] {
                ASSERT_EQ(module.start(), 0);
                engineA = threadEngine();
            });
            b.run([&] {
                ASSERT_EQ(module.start(), 0);
                engineB = threadEngine();
            });
            ASSERT_NE(engineA, nullptr);
            ASSERT_NE(engineB, nullptr);
            ASSERT_NE(engineA, engineB);
            EXPECT_EQ(module.moduleEngine(), engineB) << "the latest start's engine is the module's";

            switch (stops) {
                case Stops::BothFromAThreadThatNeverStarted:
                    module.stop();
                    EXPECT_EQ(module.moduleEngine(), engineA) << "the latest start was stopped first";
                    b.run([&] { EXPECT_EQ(threadEngine(), nullptr); });
                    module.stop();
                    break;
                case Stops::EachOnItsStartingThread:
                    a.run([&] {
                        module.stop();
                        EXPECT_EQ(threadEngine(), nullptr) << "the stop took this thread's own engine";
                    });
                    EXPECT_EQ(module.moduleEngine(), engineB);
                    b.run(module.stop);
                    break;
                case Stops::LaterStartStoppedFirst:
                    b.run(module.stop);
                    EXPECT_EQ(module.moduleEngine(), engineA);
                    a.run(module.stop);
                    break;
            }
            a.run([&] { EXPECT_EQ(threadEngine(), nullptr); });
            b.run([&] { EXPECT_EQ(threadEngine(), nullptr); });
        }
        expectNothingLeft(descriptors);
    });
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, TwoStartingThreads,
    ::testing::Combine(::testing::ValuesIn(kModules),
                       ::testing::Values(StopCase{"StoppedTwiceFromAThirdThread", Stops::BothFromAThreadThatNeverStarted},
                                         StopCase{"EachStoppedOnItsThread", Stops::EachOnItsStartingThread},
                                         StopCase{"LaterStartStoppedFirst", Stops::LaterStartStoppedFirst})),
    [](const ::testing::TestParamInfo<std::tuple<ModuleCase, StopCase>> &param) {
        return std::string(std::get<0>(param.param).name) + std::get<1>(param.param).name;
    });

// Counts the calls of an RTP handler, reads what waits and notes the thread.
struct RtpHandlerLog {
    std::atomic<int> calls{0};
    std::atomic<std::thread::id> thread{};

    static void onReadable(RtpSessionHandle session, void *context) {
        auto *log = static_cast<RtpHandlerLog *>(context);
        log->thread.store(std::this_thread::get_id());
        ++log->calls;
        uint8_t buffer[1500];
        RtpPacketInfo info{};
        while (rtpRead(session, buffer, sizeof buffer, &info) != QEL_ERROR_WOULD_BLOCK) {
        }
    }
};

struct RtcpHandlerLog {
    std::atomic<int> calls{0};
    std::atomic<std::thread::id> thread{};

    static void onReceived(RtcpSessionHandle, void *context, uint32_t) {
        auto *log = static_cast<RtcpHandlerLog *>(context);
        log->thread.store(std::this_thread::get_id());
        ++log->calls;
    }
};

// A report from a session reaches `peer` while the calling thread runs its engine.
bool reportArrives(const UdpPeer &peer) {
    std::vector<uint8_t> bytes;
    return runEngineUntil([&] { return peer.receive(&bytes) >= 8 && (bytes[1] == 200 || bytes[1] == 201); });
}

// The sequence: a start on the main thread, then a start and a stop
// on a worker. The main thread's engine is the module's again, and serves
// what sessions from threads without an engine register.
TEST(ModuleStartOnAWorker, StartAndStopThereLeaveTheMainThreadsEngineServingRtcp) {
    inChildProcess([] {
        rtcpSetReportPeriod(20'000'000);  // 20 ms
        const int descriptors = openDescriptorCount();
        ASSERT_EQ(rtcpInitEx(kLoopback), 0);
        QelSelectEngine *mainEngine = threadEngine();
        {
            Worker worker;
            worker.run([] {
                ASSERT_EQ(rtcpInit(), 0);
                EXPECT_EQ(rtcpEnd(), 0);
                EXPECT_EQ(threadEngine(), nullptr);
            });
        }
        EXPECT_EQ(rtcpModuleEngine(), mainEngine);
        QelTimerQueue *mainQueue = nullptr;
        ASSERT_EQ(QelSelectGetTimeoutInfo(mainEngine, &mainQueue), 0);
        EXPECT_EQ(rtcpModuleTimerQueue(), mainQueue);

        {
            RtcpSessionHandle session = nullptr;
            std::thread([&] { session = rtcpOpen(0x5EED, 0, kCname); }).join();
            ASSERT_NE(session, nullptr);
            EXPECT_EQ(session->selectEngine, mainEngine);
            RtcpHandlerLog log;
            rtcpSetRTCPRecvEventHandler(session, RtcpHandlerLog::onReceived, &log);
            UdpPeer peer;
            rtcpSetRemoteAddress(session, kLoopback, peer.port());
            EXPECT_TRUE(reportArrives(peer));
            peer.sendTo(rtcpGetPort(session), kReceiverReport, sizeof kReceiverReport);
            EXPECT_TRUE(runEngineUntil([&] { return log.calls > 0; }));
            EXPECT_EQ(log.thread.load(), std::this_thread::get_id());
            EXPECT_EQ(rtcpClose(session), 0);
        }

        EXPECT_EQ(rtcpEnd(), 0);
        expectNothingLeft(descriptors);
    });
}

TEST(ModuleStartOnAWorker, StartAndStopThereLeaveTheMainThreadsEngineServingRtp) {
    inChildProcess([] {
        const int descriptors = openDescriptorCount();
        ASSERT_EQ(rtpInitEx(kLoopback), 0);
        QelSelectEngine *mainEngine = threadEngine();
        {
            Worker worker;
            worker.run([] {
                ASSERT_EQ(rtpInit(), 0);
                rtpEnd();
            });
        }
        EXPECT_EQ(rtpModuleEngine(), mainEngine);

        {
            RtpSessionHandle session = rtpOpen(0, 0, 0);
            ASSERT_NE(session, nullptr);
            RtpHandlerLog log;
            std::thread([&] { rtpSetEventHandler(session, RtpHandlerLog::onReadable, &log); }).join();
            EXPECT_EQ(session->selectEngine, mainEngine);
            UdpPeer peer;
            peer.sendTo(rtpGetPort(session), kRtpPacket, sizeof kRtpPacket);
            EXPECT_TRUE(runEngineUntil([&] { return log.calls > 0; }));
            EXPECT_EQ(log.thread.load(), std::this_thread::get_id());
            EXPECT_EQ(rtpClose(session), 0);
        }

        rtpEnd();
        expectNothingLeft(descriptors);
    });
}

// Both modules started on two threads; a session pair on each, and an RTCP
// session from a thread without an engine, which the latest start's engine
// serves. Each is served on its own engine's thread; then both modules stop
// twice from the main thread.
TEST(ModulesStartedOnTwoThreads, SessionsOpenedBetweenTheStartsAndTheStopsAreServed) {
    inChildProcess([] {
        rtcpSetReportPeriod(20'000'000);  // 20 ms
        rtpSetLocalAddress(kLoopback);
        const int descriptors = openDescriptorCount();
        {
            Worker workers[2];
            UdpPeer peer;
            for (Worker &worker : workers) {
                worker.run([&] {
                    ASSERT_EQ(rtpInit(), 0);
                    ASSERT_EQ(rtcpInitEx(kLoopback), 0);
                    RtpSessionHandle session = rtpOpenEx(0, 0, 0, kCname);
                    ASSERT_NE(session, nullptr);
                    RtpHandlerLog rtp;
                    RtcpHandlerLog rtcp;
                    rtpSetEventHandler(session, RtpHandlerLog::onReadable, &rtp);
                    RtcpSessionHandle reports = rtpGetRTCPSession(session);
                    rtcpSetRTCPRecvEventHandler(reports, RtcpHandlerLog::onReceived, &rtcp);
                    peer.sendTo(rtpGetPort(session), kRtpPacket, sizeof kRtpPacket);
                    peer.sendTo(rtcpGetPort(reports), kReceiverReport, sizeof kReceiverReport);
                    EXPECT_TRUE(runEngineUntil([&] { return rtp.calls > 0 && rtcp.calls > 0; }));
                    EXPECT_EQ(rtp.thread.load(), std::this_thread::get_id());
                    EXPECT_EQ(rtcp.thread.load(), std::this_thread::get_id());
                    EXPECT_EQ(rtpClose(session), 0);
                });
            }
            RtcpSessionHandle fromPlainThread = nullptr;
            std::thread([&] { fromPlainThread = rtcpOpen(0x5EED, 0, kCname); }).join();
            ASSERT_NE(fromPlainThread, nullptr);
            workers[1].run([&] {
                EXPECT_EQ(fromPlainThread->selectEngine, threadEngine());
                rtcpSetRemoteAddress(fromPlainThread, kLoopback, peer.port());
                EXPECT_TRUE(reportArrives(peer));
                EXPECT_EQ(rtcpClose(fromPlainThread), 0);
            });
            for (int stop = 0; stop < 2; ++stop) {
                EXPECT_EQ(rtcpEnd(), 0);
                rtpEnd();
            }
        }
        expectNothingLeft(descriptors);
    });
}

// Many threads start and stop both modules at once, in varying orders and
// nestings, and use a session pair on their own engines in between. A few
// leave a start behind when they end, for the main thread to stop. The main
// thread holds one start of each throughout, so the local address stays.
TEST(ModuleStartStopStress, ManyThreadsStartAndStopBothModulesAtOnce) {
    inChildProcess([] {
        constexpr int kThreads = 8;
        constexpr int kRounds = 20;
        rtpSetLocalAddress(kLoopback);
        const int descriptors = openDescriptorCount();
        ASSERT_EQ(rtpInit(), 0);
        ASSERT_EQ(rtcpInitEx(kLoopback), 0);
        QelSelectEngine *mainEngine = threadEngine();
        std::atomic<int> failures{0};
        std::atomic<int> leftBehind{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int round = 0; round < kRounds; ++round) {
                    const int order = (t + round) % 4;
                    const int nesting = 1 + (t + round) % 2;
                    for (int depth = 0; depth < nesting; ++depth) {
                        const bool rtpFirst = order % 2 == 0;
                        if ((rtpFirst ? rtpInit() : rtcpInit()) != 0) ++failures;
                        if ((rtpFirst ? rtcpInit() : rtpInit()) != 0) ++failures;
                    }
                    RtpSessionHandle session = rtpOpenEx(0, 0, 0, kCname);
                    if (session == nullptr || session->rtcpSession->selectEngine != threadEngine()) {
                        ++failures;
                    } else {
                        RtpHandlerLog log;
                        rtpSetEventHandler(session, RtpHandlerLog::onReadable, &log);
                        rtpSetRemoteAddress(session, kLoopback, rtpGetPort(session));  // talks to itself
                        uint8_t buffer[64] = {};
                        RtpPacketInfo info{};
                        info.dataOffset = 12;
                        if (rtpWrite(session, buffer, 12 + 20, &info) != 0) ++failures;
                        if (!runEngineUntil([&] { return log.calls > 0; }, milliseconds(1000))) ++failures;
                        rtpClose(session);
                    }
                    for (int depth = 0; depth < nesting; ++depth) {
                        if (order < 2) {
                            if (rtcpEnd() != 0) ++failures;
                            rtpEnd();
                        } else {
                            rtpEnd();
                            if (rtcpEnd() != 0) ++failures;
                        }
                    }
                }
                if (t % 3 == 0) {
                    if (rtpInit() != 0 || rtcpInit() != 0) ++failures;
                    ++leftBehind;
                }
            });
        }
        for (std::thread &thread : threads) thread.join();
        EXPECT_EQ(failures, 0);
        EXPECT_EQ(rtpModule.initCount, 1 + leftBehind);
        EXPECT_EQ(rtcpModule.initCount, 1 + leftBehind);
        for (int stop = 0; stop < 1 + leftBehind; ++stop) {
            EXPECT_EQ(rtcpEnd(), 0);
            rtpEnd();
        }
        EXPECT_EQ(threadEngine(), nullptr) << "the main thread's engine " << mainEngine << " was dropped too";
        expectNothingLeft(descriptors);
    });
}

}  // namespace
