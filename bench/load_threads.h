// The load run across engine threads: each of N threads starts the modules
// itself, opens its own session pairs (an RTP session with RTCP attached
// talking to a plain one), installs their handlers and drives its own engine
// with QelSelectRunOnce, as a host with one worker per core does. A thread
// sends one packet on each of its sessions, serves its engine until all of
// them are in, and starts the next round, for a fixed time: the packets per
// second of all threads together tell how the library scales over cores.
//
// Each thread count runs in a child process, so that a fault in starting or
// ending the modules on several threads is reported as a failed run; the
// child hands its figures over before the threads end the modules.
// Used by bench/load_bench.cpp.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "load_run.h"

namespace load {

struct ThreadsConfig {
    int threads = 1;
    int pairsPerThread = 50;
    int seconds = 10;
};

struct ThreadsResult {
    bool passed = false;
    int threads = 0;
    int sessions = 0;
    uint64_t sent = 0;
    uint64_t received = 0;
    uint64_t reports = 0;
    double seconds = 0;           // the mean timed window of the threads
    double packetsPerSecond = 0;  // received by all threads together
    double cpuPerPacketMicroseconds = 0;  // of the engine threads, a send and a receive per packet
    double cpuShare = 0;  // of a core that the engine threads got while they measured, on average
    std::vector<std::string> failures;  // the first few
};

// A round that has not come in after this long is lost.
constexpr std::chrono::seconds kRoundLimit(1);
// Starting and ending all threads takes no longer than this.
constexpr std::chrono::seconds kSetUpLimit(60);
constexpr double kReportPeriodSeconds = 5.0;  // the library's default
constexpr double kReportTolerance = 0.25;

class ThreadsRun {
public:
    explicit ThreadsRun(const ThreadsConfig &config)
        : config_(config), workers_(static_cast<size_t>(config.threads)) {}

    // Runs the threads, calls publish with the figures once every thread has
    // measured and closed its sessions, then lets the threads end the
    // modules.
    template <typename Publish>
    void execute(Publish publish) {
        raiseDescriptorLimit();
        std::vector<std::thread> threads;
        for (Worker &worker : workers_) threads.emplace_back([this, &worker] { work(worker); });
        const auto limit = Clock::now() + kSetUpLimit;
        while (ready_.load() + failed_.load() < config_.threads && Clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (ready_.load() < config_.threads) fail("not every thread started the modules and opened its sessions");
        go_.store(true);
        while (measured_.load() < config_.threads && Clock::now() < limit + std::chrono::seconds(config_.seconds))
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        publish(summarise());
        endModules_.store(true);
        for (std::thread &thread : threads) thread.join();
    }

private:
    // What one thread owns and measured.
    struct Worker {
        std::vector<RtpSessionHandle> reporting;  // RTP with RTCP attached
        std::vector<RtpSessionHandle> plain;
        std::unordered_map<uint32_t, int> reportsBySsrc;  // of the attached RTCP sessions
        Receiver receiver;  // every session of the thread counts here
        int collector = -1;
        bool started = false;  // the modules are started on this thread
        uint64_t sent = 0;
        uint64_t reports = 0;
        double seconds = 0;
        double cpuSeconds = 0;
        Clock::time_point reportsStarted;
        std::vector<std::string> failures;
    };

    void fail(const std::string &what) {
        std::lock_guard<std::mutex> hold(failuresMutex_);
        if (failures_.size() < kFailuresKept) failures_.push_back(what);
        ++failureCount_;
    }

    void work(Worker &worker) {
        if (!setUp(worker)) {
            failed_.fetch_add(1);
        } else {
            ready_.fetch_add(1);
            const auto limit = Clock::now() + kSetUpLimit;
            while (!go_.load() && Clock::now() < limit) std::this_thread::sleep_for(std::chrono::microseconds(100));
            measure(worker);
            checkReports(worker);
        }
        for (RtpSessionHandle session : worker.reporting) rtpClose(session);
        for (RtpSessionHandle session : worker.plain) rtpClose(session);
        if (worker.collector >= 0) close(worker.collector);
        measured_.fetch_add(1);
        const auto limit = Clock::now() + kSetUpLimit;
        while (!endModules_.load() && Clock::now() < limit) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (worker.started) {
            std::lock_guard<std::mutex> hold(moduleMutex_);
            rtcpEnd();
            rtpEnd();
        }
    }

    // Starts the modules on this thread and opens its pairs. The module
    // functions and the opens draw on the modules' shared state, so the
    // threads take their turns.
    bool setUp(Worker &worker) {
        std::lock_guard<std::mutex> hold(moduleMutex_);
        if (rtpInitEx(kLoopback) != 0) {
            fail("rtpInitEx failed");
            return false;
        }
        if (rtcpInitEx(kLoopback) != 0) {
            rtpEnd();
            fail("rtcpInitEx failed");
            return false;
        }
        worker.started = true;
        worker.collector = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(kLoopback);
        socklen_t size = sizeof local;
        if (worker.collector < 0 || bind(worker.collector, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0 ||
            getsockname(worker.collector, reinterpret_cast<sockaddr *>(&local), &size) != 0) {
            fail("cannot open a report collector");
            return false;
        }
        for (int i = 0; i < config_.pairsPerThread; ++i) {
            const std::string cname = "load" + std::to_string(i) + "@127.0.0.1";
            RtpSessionHandle reporting = rtpOpenEx(0, 0, 0, cname.c_str());
            if (reporting != nullptr) worker.reporting.push_back(reporting);
            RtpSessionHandle plain = rtpOpen(0, 0, 0);
            if (plain != nullptr) worker.plain.push_back(plain);
            if (reporting == nullptr || plain == nullptr) {
                fail("cannot open a session pair");
                return false;
            }
            // Room for a round and more: one packet waits per socket.
            rtpSetReceiveBufferSize(reporting, 65536);
            rtpSetReceiveBufferSize(plain, 65536);
            rtpSetRemoteAddress(reporting, kLoopback, rtpGetPort(plain));
            rtpSetRemoteAddress(plain, kLoopback, rtpGetPort(reporting));
            // Installed on this thread, so served by this thread's engine.
            rtpSetEventHandler(reporting, onReadable, &worker.receiver);
            rtpSetEventHandler(plain, onReadable, &worker.receiver);
            RtcpSessionHandle rtcp = rtpGetRTCPSession(reporting);
            worker.reportsBySsrc[rtcpGetSSRC(rtcp)] = 0;
            rtcpSetRemoteAddress(rtcp, kLoopback, ntohs(local.sin_port));
        }
        worker.reportsStarted = Clock::now();
        return true;
    }

    void measure(Worker &worker) {
        uint8_t buffer[12 + kMediaBytes] = {};
        RtpPacketInfo info{};
        const double cpuBefore = threadCpuSeconds();
        const Clock::time_point start = Clock::now();
        const Clock::time_point end = start + std::chrono::seconds(config_.seconds);
        for (uint32_t round = 0; Clock::now() < end; ++round) {
            for (size_t i = 0; i < worker.plain.size(); ++i) {
                for (RtpSessionHandle session : {worker.reporting[i], worker.plain[i]}) {
                    info.dataOffset = 12;
                    info.timestamp = round * kMediaBytes;
                    if (rtpWrite(session, buffer, sizeof buffer, &info) == 0) {
                        ++worker.sent;
                    } else {
                        fail("a send failed");
                    }
                }
            }
            const auto roundLimit = Clock::now() + kRoundLimit;
            while (worker.receiver.packets.load(std::memory_order_relaxed) < worker.sent && Clock::now() < roundLimit)
                QelSelectRunOnce(10);
            collectReports(worker);
            if (worker.receiver.packets.load(std::memory_order_relaxed) < worker.sent) {
                fail("a round did not come in within a second");
                break;
            }
        }
        worker.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        worker.cpuSeconds = threadCpuSeconds() - cpuBefore;
    }

    // Counts the reports of this thread's attached sessions that have come
    // in; anything else is a failure.
    void collectReports(Worker &worker) {
        uint8_t bytes[2048];
        for (;;) {
            const ssize_t size = recv(worker.collector, bytes, sizeof bytes, 0);
            if (size < 0) return;
            const auto found = size >= 8 && (bytes[1] == 200 || bytes[1] == 201)
                                   ? worker.reportsBySsrc.find(bigEndian32(bytes + 4))
                                   : worker.reportsBySsrc.end();
            if (found == worker.reportsBySsrc.end()) {
                fail("a report that is no SR or RR of this thread's sessions");
                continue;
            }
            ++found->second;
            ++worker.reports;
        }
    }

    // Every attached session reported at each period while the thread was
    // busy with the packets.
    void checkReports(const Worker &worker) {
        const double elapsed = std::chrono::duration<double>(Clock::now() - worker.reportsStarted).count();
        const int expected = static_cast<int>((elapsed - kReportTolerance) / kReportPeriodSeconds);
        for (const auto &[ssrc, count] : worker.reportsBySsrc) {
            if (count < expected) {
                fail("an RTCP session sent " + std::to_string(count) + " reports in " + std::to_string(elapsed) +
                     " s, expected " + std::to_string(expected));
            }
        }
    }

    ThreadsResult summarise() {
        ThreadsResult result;
        result.threads = config_.threads;
        result.sessions = 2 * config_.pairsPerThread * config_.threads;
        double cpuSeconds = 0;
        double wallSeconds = 0;
        for (const Worker &worker : workers_) {
            const uint64_t received = worker.receiver.packets.load();
            result.sent += worker.sent;
            result.received += received;
            result.reports += worker.reports;
            result.seconds += worker.seconds / config_.threads;
            if (worker.seconds > 0) result.packetsPerSecond += static_cast<double>(received) / worker.seconds;
            cpuSeconds += worker.cpuSeconds;
            wallSeconds += worker.seconds;
        }
        if (result.received != result.sent) {
            fail(std::to_string(result.sent) + " packets sent, " + std::to_string(result.received) + " received");
        }
        result.cpuPerPacketMicroseconds =
            result.received > 0 ? cpuSeconds * 1e6 / static_cast<double>(result.received) : 0;
        result.cpuShare = wallSeconds > 0 ? cpuSeconds / wallSeconds : 0;
        std::lock_guard<std::mutex> hold(failuresMutex_);
        result.failures = failures_;
        result.passed = failureCount_ == 0;
        return result;
    }

    ThreadsConfig config_;
    std::vector<Worker> workers_;
    std::mutex moduleMutex_;
    std::mutex failuresMutex_;
    std::vector<std::string> failures_;
    int failureCount_ = 0;
    std::atomic<int> ready_{0};
    std::atomic<int> failed_{0};
    std::atomic<bool> go_{false};
    std::atomic<int> measured_{0};
    std::atomic<bool> endModules_{false};
};

// The child's report on its pipe: the figures, one failure a line, and a
// last line once the threads have ended the modules.
inline void writeLine(int fd, const std::string &line) {
    const std::string text = line + "\n";
    for (size_t done = 0; done < text.size();) {
        const ssize_t written = write(fd, text.data() + done, text.size() - done);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        done += static_cast<size_t>(written);
    }
}

constexpr const char *kEndedLine = "ended";

inline std::string figuresLine(const ThreadsResult &result) {
    char line[256];
    std::snprintf(line, sizeof line, "figures %d %d %d %llu %llu %llu %.6f %.3f %.6f %.4f", result.passed ? 1 : 0,
                  result.threads, result.sessions, static_cast<unsigned long long>(result.sent),
                  static_cast<unsigned long long>(result.received), static_cast<unsigned long long>(result.reports),
                  result.seconds, result.packetsPerSecond, result.cpuPerPacketMicroseconds, result.cpuShare);
    return line;
}

inline bool readFiguresLine(const std::string &line, ThreadsResult *result) {
    int passed = 0;
    unsigned long long sent = 0, received = 0, reports = 0;
    if (std::sscanf(line.c_str(), "figures %d %d %d %llu %llu %llu %lf %lf %lf %lf", &passed, &result->threads,
                    &result->sessions, &sent, &received, &reports, &result->seconds, &result->packetsPerSecond,
                    &result->cpuPerPacketMicroseconds, &result->cpuShare) != 10) {
        return false;
    }
    result->passed = passed != 0;
    result->sent = sent;
    result->received = received;
    result->reports = reports;
    return true;
}

// Runs one thread count in a child process. The run fails when the child
// reports a failure, does not hand its figures over, or does not end the
// modules and exit cleanly within the time allowed.
inline ThreadsResult runThreadsInChild(const ThreadsConfig &config) {
    ThreadsResult result;
    result.threads = config.threads;
    int channel[2];
    if (pipe2(channel, O_CLOEXEC) != 0) {
        result.failures.push_back("cannot make a pipe");
        return result;
    }
    std::fflush(nullptr);  // nothing buffered is written twice
    const pid_t child = fork();
    if (child < 0) {
        close(channel[0]);
        close(channel[1]);
        result.failures.push_back("cannot fork");
        return result;
    }
    if (child == 0) {
        close(channel[0]);
        ThreadsRun(config).execute([&](const ThreadsResult &figures) {
            writeLine(channel[1], figuresLine(figures));
            for (const std::string &failure : figures.failures) writeLine(channel[1], "failure " + failure);
        });
        writeLine(channel[1], kEndedLine);
        _exit(0);
    }
    close(channel[1]);

    std::string text;
    const auto limit = Clock::now() + std::chrono::seconds(config.seconds) + 2 * kSetUpLimit;
    bool killed = false;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - Clock::now()).count();
        if (left <= 0) {
            kill(child, SIGKILL);
            killed = true;
            break;
        }
        pollfd ready{channel[0], POLLIN, 0};
        if (poll(&ready, 1, static_cast<int>(std::min<int64_t>(left, 1000))) <= 0) continue;
        char chunk[4096];
        const ssize_t size = read(channel[0], chunk, sizeof chunk);
        if (size < 0 && errno == EINTR) continue;
        if (size <= 0) break;
        text.append(chunk, static_cast<size_t>(size));
    }
    close(channel[0]);
    int status = 0;
    waitpid(child, &status, 0);

    bool figures = false;
    bool ended = false;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("figures ", 0) == 0) figures = readFiguresLine(line, &result);
        if (line.rfind("failure ", 0) == 0) result.failures.push_back(line.substr(8));
        if (line == kEndedLine) ended = true;
    }
    std::string end;
    if (killed) {
        end = "did not finish in time";
    } else if (WIFSIGNALED(status)) {
        end = std::string("died of ") + strsignal(WTERMSIG(status));
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !ended) {
        end = "did not exit cleanly";
    }
    if (!figures) result.failures.push_back("the run handed over no figures");
    if (!end.empty()) {
        result.failures.push_back("the child " + end + (figures ? " after handing over its figures, while " +
                                                                      std::to_string(config.threads) +
                                                                      " threads ended the modules"
                                                                : ""));
    }
    result.passed = result.passed && figures && end.empty();
    return result;
}

}  // namespace load
