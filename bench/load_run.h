// The load run: many RTP sessions with RTCP attached, each talking to a
// plain RTP session, all served by one engine thread on 127.0.0.1. It
// accounts every packet sent at its receiver, collects every RTCP report
// the attached sessions send and checks their period and their loss and
// extended sequence figures against what was sent, and measures the engine
// thread's CPU time per packet. Used by bench/load_bench.cpp and, shortened,
// by tests/reliability/load_test.cpp.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "qelrtp.h"
#include "rtcp/rtcp_session.h"

namespace load {

using Clock = std::chrono::steady_clock;

struct Config {
    int pairs = 500;           // sessions with RTCP attached; as many plain ones talk to them
    int seconds = 20;          // of sending
    int packetsPerSecond = 50;  // per session
    double reportPeriodSeconds = 5.0;
};

struct Result {
    bool passed = false;
    int sessions = 0;
    uint64_t sent = 0;
    uint64_t received = 0;
    uint64_t kernelDrops = 0;
    uint64_t reports = 0;
    double engineCpuSeconds = 0;
    double cpuPerPacketMicroseconds = 0;
    std::vector<std::string> failures;  // the first few
    std::string summary;
};

constexpr uint32_t kLoopback = 0x7F000001;
constexpr int32_t kMediaBytes = 160;
constexpr int kFailuresKept = 8;
// A report that arrives this soon after the last packet was in may have been
// built just before.
constexpr std::chrono::milliseconds kReportInFlight(100);

// The kernel's UDP receive drops so far: receive buffer overflows and other
// input errors of the whole host.
inline uint64_t kernelUdpDrops() {
    std::ifstream snmp("/proc/net/snmp");
    std::string line;
    std::vector<std::string> names;
    while (std::getline(snmp, line)) {
        if (line.rfind("Udp:", 0) != 0) continue;
        std::istringstream fields(line.substr(4));
        std::vector<std::string> values{std::istream_iterator<std::string>(fields), {}};
        if (names.empty()) {
            names = values;
            continue;
        }
        uint64_t drops = 0;
        for (size_t i = 0; i < names.size() && i < values.size(); ++i) {
            if (names[i] == "InErrors" || names[i] == "RcvbufErrors") drops += std::stoull(values[i]);
        }
        return drops;
    }
    return 0;
}

inline double threadCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

inline void raiseDescriptorLimit() {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

// What the receiving side of one session saw, written on the engine thread.
struct Receiver {
    std::atomic<uint64_t> packets{0};
};

inline void onReadable(RtpSessionHandle session, void *context) {
    auto *receiver = static_cast<Receiver *>(context);
    uint8_t buffer[1500];
    RtpPacketInfo info{};
    // A bounded batch per call; the engine comes back while more waits.
    for (int i = 0; i < 16; ++i) {
        const int32_t status = rtpReadEx(session, buffer, sizeof buffer, 0, &info);
        if (status == QEL_ERROR_WOULD_BLOCK) break;
        if (status == 0) receiver->packets.fetch_add(1, std::memory_order_relaxed);
    }
}

// One report block about the plain session's stream, as a report carried it.
struct ReportSeen {
    Clock::time_point arrival;
    bool isSenderReport = false;
    bool hasBlock = false;
    uint32_t extendedHighestSeq = 0;
    int32_t cumulativeLost = 0;
    uint32_t fractionLost = 0;
    uint32_t packetCount = 0;  // of the SR's sender information
};

struct Pair {
    RtpSessionHandle reporting = nullptr;  // RTP with RTCP attached
    RtpSessionHandle plain = nullptr;
    uint32_t plainSsrc = 0;
    Receiver atReporting;  // what `reporting` received from `plain`
    Receiver atPlain;
    uint64_t sentByReporting = 0;
    uint64_t sentByPlain = 0;
    uint16_t plainFirstSequence = 0;
    Clock::time_point reportsStarted;
    std::vector<ReportSeen> reports;  // written by the collector
    bool finalSeen = false;           // a report came after the last packet was in
};

// A UDP socket on a free loopback port (`flags` added to its type) with a
// receive buffer of `bufferBytes`, where reports are collected; -1 when it
// cannot be had, else its port in *port.
inline int openLoopbackCollector(int bufferBytes, int flags, uint16_t *port) {
    const int collector = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | flags, 0);
    if (collector < 0) return -1;
    setsockopt(collector, SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof bufferBytes);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(kLoopback);
    socklen_t size = sizeof local;
    if (bind(collector, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0 ||
        getsockname(collector, reinterpret_cast<sockaddr *>(&local), &size) != 0) {
        close(collector);
        return -1;
    }
    *port = ntohs(local.sin_port);
    return collector;
}

inline uint32_t bigEndian32(const uint8_t *bytes) {
    return static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
           static_cast<uint32_t>(bytes[2]) << 8 | bytes[3];
}

// Reads the first packet of a compound report: an SR or RR, the sender's
// SSRC and the report block about `about`.
inline bool parseReport(const uint8_t *bytes, size_t size, uint32_t *sender,
                        const std::unordered_map<uint32_t, Pair *> &pairs, ReportSeen *seen) {
    if (size < 8 || (bytes[1] != 200 && bytes[1] != 201)) return false;
    const size_t length = 4 + 4 * (static_cast<size_t>(bytes[2]) << 8 | bytes[3]);
    if (length > size) return false;
    *sender = bigEndian32(bytes + 4);
    const auto found = pairs.find(*sender);
    if (found == pairs.end()) return false;
    size_t blocks = 8;
    if (bytes[1] == 200) {
        if (length < 28) return false;
        seen->isSenderReport = true;
        seen->packetCount = bigEndian32(bytes + 20);
        blocks = 28;
    }
    const unsigned count = bytes[0] & 0x1F;
    for (unsigned i = 0; i < count && blocks + 24 * (i + 1) <= length; ++i) {
        const uint8_t *block = bytes + blocks + 24 * i;
        if (bigEndian32(block) != found->second->plainSsrc) continue;
        const uint32_t lossWord = bigEndian32(block + 4);
        seen->hasBlock = true;
        seen->fractionLost = lossWord >> 24;
        // 24-bit two's complement
        seen->cumulativeLost = static_cast<int32_t>(lossWord << 8) >> 8;
        seen->extendedHighestSeq = bigEndian32(block + 8);
        break;
    }
    return true;
}

// Where a receiver's sequence tracking starts counting a stream whose first
// sequence number is `first`: the index of the first counted packet and its
// sequence number. A new source is on probation until a packet follows the
// previous one in sequence; a first packet numbered 1 follows the initial 0.
inline void countingStart(uint16_t first, int64_t *index, uint32_t *sequence) {
    if (first == 1) {
        *index = 0;
        *sequence = 1;
    } else if (first == 65535) {  // 0 does not follow 65535 on probation
        *index = 2;
        *sequence = 1;
    } else {
        *index = 1;
        *sequence = first + 1u;
    }
}

class Run {
public:
    explicit Run(const Config &config) : config_(config), pairs_(static_cast<size_t>(config.pairs)) {}

    Result execute() {
        raiseDescriptorLimit();
        result_.sessions = 2 * config_.pairs;
        rtcpSetReportPeriod(static_cast<uint64_t>(config_.reportPeriodSeconds * 1e9));
        std::thread engine([this] { engineLoop(); });
        while (!engineUp_.load() && !engineFailed_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (!engineFailed_.load() && openCollector() && openSessions()) {
            std::thread collector([this] { collect(); });
            send();
            awaitFinalReports();
            collectionEnd_ = Clock::now();
            stopCollecting_.store(true);
            collector.join();
            check();
        }
        closeSessions();
        stopEngine_.store(true);
        engine.join();
        if (collector_ >= 0) close(collector_);
        rtcpSetReportPeriod(5'000'000'000ULL);
        summarise();
        return result_;
    }

private:
    void fail(const std::string &what) {
        if (result_.failures.size() < kFailuresKept) result_.failures.push_back(what);
        ++failureCount_;
    }

    // The one engine thread: starts the modules, serves every socket and
    // timer, and samples its own CPU time when asked.
    void engineLoop() {
        if (rtpInitEx(kLoopback) != 0 || rtcpInitEx(kLoopback) != 0) {
            engineFailed_.store(true);
            return;
        }
        engineUp_.store(true);
        int handled = 0;
        while (!stopEngine_.load()) {
            QelSelectRunOnce(10);
            const int requested = sampleRequested_.load();
            if (requested != handled) {
                cpuSamples_[requested % 2] = threadCpuSeconds();
                handled = requested;
                sampleTaken_.store(requested);
            }
        }
        rtcpEnd();
        rtpEnd();
    }

    double sampleEngineCpu() {
        const int request = sampleRequested_.load() + 1;
        sampleRequested_.store(request);
        while (sampleTaken_.load() != request) std::this_thread::sleep_for(std::chrono::microseconds(100));
        return cpuSamples_[request % 2];
    }

    bool openCollector() {
        collector_ = openLoopbackCollector(4 << 20, 0, &collectorPort_);
        if (collector_ < 0) {
            fail("cannot open the report collector");
            return false;
        }
        return true;
    }

    bool openSessions() {
        for (size_t i = 0; i < pairs_.size(); ++i) {
            Pair &pair = pairs_[i];
            const std::string cname = "load" + std::to_string(i) + "@127.0.0.1";
            pair.reporting = rtpOpenEx(0, 0, 0, cname.c_str());
            pair.plain = rtpOpen(0, 0, 0);
            if (pair.reporting == nullptr || pair.plain == nullptr) {
                fail("cannot open session pair " + std::to_string(i));
                return false;
            }
            pair.plainSsrc = rtpGetSSRC(pair.plain);
            bySsrc_[rtcpGetSSRC(rtpGetRTCPSession(pair.reporting))] = &pair;
            // Room for a few hundred milliseconds of a stream.
            rtpSetReceiveBufferSize(pair.reporting, 65536);
            rtpSetReceiveBufferSize(pair.plain, 65536);
            rtpSetRemoteAddress(pair.reporting, kLoopback, rtpGetPort(pair.plain));
            rtpSetRemoteAddress(pair.plain, kLoopback, rtpGetPort(pair.reporting));
            rtpSetEventHandler(pair.reporting, onReadable, &pair.atReporting);
            rtpSetEventHandler(pair.plain, onReadable, &pair.atPlain);
        }
        for (Pair &pair : pairs_) {
            rtcpSetRemoteAddress(rtpGetRTCPSession(pair.reporting), kLoopback, collectorPort_);
            pair.reportsStarted = Clock::now();
        }
        return true;
    }

    void closeSessions() {
        for (Pair &pair : pairs_) {
            rtpClose(pair.reporting);
            rtpClose(pair.plain);
        }
    }

    // Every session sends one packet per tick; the ticks keep to the
    // schedule, however long one round of sends takes.
    void send() {
        const int ticks = config_.seconds * config_.packetsPerSecond;
        const auto interval = std::chrono::nanoseconds(1'000'000'000LL / config_.packetsPerSecond);
        dropsBefore_ = kernelUdpDrops();
        const double cpuBefore = sampleEngineCpu();
        const Clock::time_point start = Clock::now();
        tickTimes_.reserve(static_cast<size_t>(ticks));
        uint8_t buffer[12 + kMediaBytes] = {};
        for (int tick = 0; tick < ticks; ++tick) {
            std::this_thread::sleep_until(start + tick * interval);
            tickTimes_.push_back(Clock::now());
            for (Pair &pair : pairs_) {
                for (RtpSessionHandle session : {pair.reporting, pair.plain}) {
                    RtpPacketInfo info{};
                    info.dataOffset = 12;
                    info.timestamp = static_cast<uint32_t>(tick) * kMediaBytes;
                    info.payloadType = 0;
                    if (rtpWrite(session, buffer, sizeof buffer, &info) != 0) {
                        fail("a send failed");
                        continue;
                    }
                    if (session == pair.plain) {
                        if (pair.sentByPlain == 0) pair.plainFirstSequence = info.sequenceNumber;
                        ++pair.sentByPlain;
                    } else {
                        ++pair.sentByReporting;
                    }
                }
            }
        }
        // The last packets reach their receivers.
        const auto settle = Clock::now() + std::chrono::seconds(2);
        while (Clock::now() < settle && receivedTotal() < sentTotal())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        allReceived_ = Clock::now();
        allReceivedSet_.store(true);
        const double cpuAfter = sampleEngineCpu();
        result_.engineCpuSeconds = cpuAfter - cpuBefore;
        result_.kernelDrops = kernelUdpDrops() - dropsBefore_;
    }

    uint64_t sentTotal() const {
        uint64_t total = 0;
        for (const Pair &pair : pairs_) total += pair.sentByPlain + pair.sentByReporting;
        return total;
    }

    uint64_t receivedTotal() const {
        uint64_t total = 0;
        for (const Pair &pair : pairs_) total += pair.atPlain.packets.load() + pair.atReporting.packets.load();
        return total;
    }

    // Waits for one report from every attached session built after the
    // last packet was in.
    void awaitFinalReports() {
        const auto limit = allReceived_ + std::chrono::milliseconds(
                                              static_cast<int64_t>(config_.reportPeriodSeconds * 1000) + 2000);
        while (Clock::now() < limit) {
            if (finalReports_.load() >= config_.pairs) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    void collect() {
        std::vector<uint8_t> bytes(2048);
        while (!stopCollecting_.load()) {
            pollfd ready{collector_, POLLIN, 0};
            if (poll(&ready, 1, 20) <= 0) continue;
            for (;;) {
                const ssize_t size = recv(collector_, bytes.data(), bytes.size(), MSG_DONTWAIT);
                if (size < 0) break;
                ReportSeen seen;
                seen.arrival = Clock::now();
                uint32_t sender = 0;
                if (!parseReport(bytes.data(), static_cast<size_t>(size), &sender, bySsrc_, &seen)) {
                    ++unknownReports_;
                    continue;
                }
                Pair &pair = *bySsrc_.at(sender);
                pair.reports.push_back(seen);
                ++result_.reports;
                if (allReceivedSet_.load() && seen.arrival > allReceived_ + kReportInFlight && !pair.finalSeen) {
                    pair.finalSeen = true;
                    ++finalReports_;
                }
            }
        }
    }

    void check() {
        result_.sent = sentTotal();
        result_.received = receivedTotal();
        const uint64_t missing = result_.sent - std::min(result_.sent, result_.received);
        if (missing > result_.kernelDrops) {
            fail(std::to_string(missing) + " packets missing, the kernel dropped " +
                 std::to_string(result_.kernelDrops));
        }
        if (unknownReports_ > 0) fail(std::to_string(unknownReports_) + " reports that are no SR or RR of ours");
        const auto period = std::chrono::duration<double>(config_.reportPeriodSeconds);
        const auto tolerance = std::chrono::duration<double>(std::max(0.25, config_.reportPeriodSeconds * 0.05));
        for (size_t i = 0; i < pairs_.size(); ++i) {
            const Pair &pair = pairs_[i];
            const std::string name = "pair " + std::to_string(i);
            if (pair.atReporting.packets.load() > pair.sentByPlain ||
                pair.atPlain.packets.load() > pair.sentByReporting) {
                fail(name + ": more packets received than sent");
            }
            checkReports(pair, name, period, tolerance);
        }
    }

    void checkReports(const Pair &pair, const std::string &name, std::chrono::duration<double> period,
                      std::chrono::duration<double> tolerance) {
        const int expected = static_cast<int>((collectionEnd_ - pair.reportsStarted - tolerance) / period);
        if (static_cast<int>(pair.reports.size()) < expected) {
            fail(name + ": " + std::to_string(pair.reports.size()) + " reports, expected " +
                 std::to_string(expected));
            return;
        }
        Clock::time_point previous = pair.reportsStarted;
        int64_t firstCounted = 0;
        uint32_t base = 0;
        countingStart(pair.plainFirstSequence, &firstCounted, &base);
        const uint64_t lostOnTheWay = pair.sentByPlain - std::min(pair.sentByPlain, pair.atReporting.packets.load());
        for (const ReportSeen &seen : pair.reports) {
            const auto gap = std::chrono::duration<double>(seen.arrival - previous);
            if (gap < period - tolerance || gap > period + tolerance) {
                fail(name + ": a report " + std::to_string(gap.count()) + " s after the one before");
            }
            previous = seen.arrival;
            if (!seen.hasBlock) {
                // Only a report with nothing new to tell comes without a
                // block: one period after the stream ended.
                if (seen.arrival < tickTimes_.back() + std::chrono::duration_cast<Clock::duration>(period / 2))
                    fail(name + ": a report without a block about the plain session while it sent");
                continue;
            }
            // The highest sequence number reported was sent before the report
            // arrived, and not long before.
            const int64_t sentBefore = ticksBefore(seen.arrival);
            const int64_t sentRecently = ticksBefore(seen.arrival - std::chrono::seconds(1));
            const auto highestAt = [&](int64_t ticks) {
                return base + static_cast<uint32_t>(std::max<int64_t>(ticks - 1 - firstCounted, 0));
            };
            if (seen.extendedHighestSeq > highestAt(sentBefore) || seen.extendedHighestSeq < highestAt(sentRecently)) {
                fail(name + ": extended highest sequence " + std::to_string(seen.extendedHighestSeq) + " outside " +
                     std::to_string(highestAt(sentRecently)) + ".." + std::to_string(highestAt(sentBefore)));
            }
            if (seen.cumulativeLost < 0 || static_cast<uint64_t>(seen.cumulativeLost) > lostOnTheWay ||
                (lostOnTheWay == 0 && seen.fractionLost != 0)) {
                fail(name + ": " + std::to_string(seen.cumulativeLost) + " lost reported, " +
                     std::to_string(lostOnTheWay) + " lost on the way");
            }
        }
        // A report came after the last packet was in, so the last report
        // with a block tells the whole stream, and the last SR the whole of
        // our sending.
        if (!pair.finalSeen) {
            fail(name + ": no report after the last packet was in");
            return;
        }
        const auto lastBlock = std::find_if(pair.reports.rbegin(), pair.reports.rend(),
                                            [](const ReportSeen &seen) { return seen.hasBlock; });
        const uint32_t finalHighest = base + static_cast<uint32_t>(pair.sentByPlain - 1 - firstCounted);
        if (lastBlock == pair.reports.rend() || lastBlock->extendedHighestSeq != finalHighest ||
            static_cast<uint64_t>(lastBlock->cumulativeLost) != lostOnTheWay) {
            fail(name + ": the last block does not give the highest sequence " + std::to_string(finalHighest) +
                 " and the loss " + std::to_string(lostOnTheWay) + " of the stream");
        }
        const auto lastSr = std::find_if(pair.reports.rbegin(), pair.reports.rend(),
                                         [](const ReportSeen &seen) { return seen.isSenderReport; });
        if (lastSr == pair.reports.rend() || lastSr->packetCount != pair.sentByReporting) {
            fail(name + ": the last SR does not count the " + std::to_string(pair.sentByReporting) +
                 " packets sent");
        }
    }

    int64_t ticksBefore(Clock::time_point moment) const {
        return std::upper_bound(tickTimes_.begin(), tickTimes_.end(), moment) - tickTimes_.begin();
    }

    void summarise() {
        const uint64_t packets = result_.received;
        result_.cpuPerPacketMicroseconds = packets > 0 ? result_.engineCpuSeconds * 1e6 / static_cast<double>(packets) : 0;
        result_.passed = failureCount_ == 0;
        char line[512];
        std::snprintf(line, sizeof line,
                      "%s: %d sessions, %d s at %d packets/s each: sent %llu, received %llu, kernel drops %llu, "
                      "reports %llu, engine CPU %.3f s, %.2f us per packet, %d failures",
                      result_.passed ? "PASS" : "FAIL", result_.sessions, config_.seconds, config_.packetsPerSecond,
                      static_cast<unsigned long long>(result_.sent), static_cast<unsigned long long>(result_.received),
                      static_cast<unsigned long long>(result_.kernelDrops),
                      static_cast<unsigned long long>(result_.reports), result_.engineCpuSeconds,
                      result_.cpuPerPacketMicroseconds, failureCount_);
        result_.summary = line;
    }

    Config config_;
    std::vector<Pair> pairs_;
    std::unordered_map<uint32_t, Pair *> bySsrc_;
    Result result_;
    int failureCount_ = 0;

    std::atomic<bool> engineUp_{false};
    std::atomic<bool> engineFailed_{false};
    std::atomic<bool> stopEngine_{false};
    std::atomic<int> sampleRequested_{0};
    std::atomic<int> sampleTaken_{0};
    double cpuSamples_[2] = {};

    int collector_ = -1;
    uint16_t collectorPort_ = 0;
    std::atomic<bool> stopCollecting_{false};
    std::atomic<int> finalReports_{0};
    uint64_t unknownReports_ = 0;

    std::vector<Clock::time_point> tickTimes_;
    uint64_t dropsBefore_ = 0;
    Clock::time_point allReceived_;
    Clock::time_point collectionEnd_;
    std::atomic<bool> allReceivedSet_{false};
};

inline Result run(const Config &config) { return Run(config).execute(); }

}  // namespace load
