// The load program: 1000 sessions on one engine thread by default (500 RTP
// sessions with RTCP attached, talking to 500 plain ones), 50 packets per
// second each for 20 seconds, on 127.0.0.1. Prints one line per run and
// exits 0 when every run passed.
//
//   load_bench [--sessions N] [--seconds S] [--rate P]
//   load_bench --scaling [--seconds S]   runs 10, 100 and 1000 sessions
//   load_bench --threads 1,2,4,8 [--sessions N] [--seconds S]
//                                        N sessions on each engine thread (100),
//                                        as fast as they go for S seconds (10)
//   load_bench --report-spread [--sessions N]
//                                        N RTCP sessions (1000) started together,
//                                        with the fixed period and in RFC 3550 mode:
//                                        when their first reports arrive
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "load_run.h"
#include "load_threads.h"
#include "report_spread.h"

namespace {

// The raw cost the figures are quoted against: the CPU time a thread spends
// per datagram receiving 172-byte datagrams with recvfrom on loopback, at
// 50000 datagrams per second from another thread.
double rawReceiveCpuPerPacketMicroseconds() {
    const int receiver = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int sender = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int room = 4 << 20;
    setsockopt(receiver, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(load::kLoopback);
    socklen_t size = sizeof address;
    bind(receiver, reinterpret_cast<sockaddr *>(&address), sizeof address);
    getsockname(receiver, reinterpret_cast<sockaddr *>(&address), &size);
    timeval wait{0, 200000};
    setsockopt(receiver, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);

    constexpr int kDatagrams = 100000;
    std::atomic<int> received{0};
    double cpu = 0;
    std::thread receiving([&] {
        uint8_t buffer[1500];
        const double before = load::threadCpuSeconds();
        while (recvfrom(receiver, buffer, sizeof buffer, 0, nullptr, nullptr) > 0) ++received;
        cpu = load::threadCpuSeconds() - before;
    });
    uint8_t datagram[172] = {};
    const auto start = load::Clock::now();
    for (int i = 0; i < kDatagrams; ++i) {
        if (i % 1000 == 0) std::this_thread::sleep_until(start + std::chrono::milliseconds(20 * (i / 1000)));
        sendto(sender, datagram, sizeof datagram, 0, reinterpret_cast<sockaddr *>(&address), sizeof address);
    }
    receiving.join();
    close(sender);
    close(receiver);
    return received > 0 ? cpu * 1e6 / received : 0;
}

// "1,2,4,8" as thread counts; empty when any is not a positive number.
std::vector<int> threadCounts(const char *list) {
    std::vector<int> counts;
    for (const char *at = list; *at != '\0';) {
        char *end = nullptr;
        const long count = std::strtol(at, &end, 10);
        if (end == at || count < 1 || count > 64 || (*end != ',' && *end != '\0')) return {};
        counts.push_back(static_cast<int>(count));
        at = *end == ',' ? end + 1 : end;
    }
    return counts;
}

// One line per thread count, packets per second against one thread's.
bool runThreads(const std::vector<int> &counts, int sessionsPerThread, int seconds) {
    std::printf("%8s %9s %12s %8s %12s %12s %8s %14s %10s\n", "threads", "sessions", "packets", "seconds",
                "packets/s", "per thread", "scaling", "CPU/packet us", "core busy");
    bool passed = true;
    double single = 0;
    for (int threads : counts) {
        load::ThreadsConfig config;
        config.threads = threads;
        config.pairsPerThread = sessionsPerThread / 2;
        config.seconds = seconds;
        const load::ThreadsResult result = load::runThreadsInChild(config);
        if (threads == 1) single = result.packetsPerSecond;
        for (const std::string &failure : result.failures) std::printf("  %s\n", failure.c_str());
        char scaling[16] = "";
        if (single > 0) std::snprintf(scaling, sizeof scaling, "%.2fx", result.packetsPerSecond / single);
        std::printf("%8d %9d %12llu %8.2f %12.0f %12.0f %8s %14.2f %9.0f%%\n", threads, result.sessions,
                    static_cast<unsigned long long>(result.received), result.seconds, result.packetsPerSecond,
                    result.packetsPerSecond / threads, scaling, result.cpuPerPacketMicroseconds, 100 * result.cpuShare);
        std::fflush(stdout);
        passed = passed && result.passed;
    }
    return passed;
}

// The fixed period, then the RFC interval at 64 kbit/s; one line each.
void runReportSpreads(int sessions) {
    std::printf("%-22s %9s %9s %14s %14s %12s %14s %14s\n", "mode", "sessions", "reported", "first ms",
                "last ms", "starting ms", "busiest 1 ms", "busiest 100 ms");
    const struct {
        const char *name;
        int32_t mode;
    } modes[] = {{"fixed 5 s", RTCP_INTERVAL_FIXED}, {"RFC 3550, 64 kbit/s", RTCP_INTERVAL_RFC3550}};
    for (const auto &mode : modes) {
        const load::SpreadResult result = load::runReportSpread(sessions, mode.mode, 64000, 6);
        std::printf("%-22s %9d %9d %14.1f %14.1f %12.1f %14d %14d\n", mode.name, result.sessions, result.reported,
                    result.firstMs, result.lastMs, result.startingMs, result.busiestMillisecond,
                    result.busiestTenth);
        std::fflush(stdout);
    }
}

int usage(const char *program) {
    std::fprintf(stderr,
                 "usage: %s [--sessions N] [--seconds S] [--rate P] [--scaling]\n"
                 "       %s --threads 1,2,4,8 [--sessions N per thread] [--seconds S]\n"
                 "       %s --report-spread [--sessions N]\n",
                 program, program, program);
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    load::Config config;
    bool scaling = false;
    bool reportSpread = false;
    bool sessionsGiven = false;
    bool secondsGiven = false;
    std::vector<int> threads;
    for (int i = 1; i < argc; ++i) {
        const bool hasValue = i + 1 < argc;
        if (std::strcmp(argv[i], "--sessions") == 0 && hasValue) {
            config.pairs = std::atoi(argv[++i]) / 2;
            sessionsGiven = true;
        } else if (std::strcmp(argv[i], "--seconds") == 0 && hasValue) {
            config.seconds = std::atoi(argv[++i]);
            secondsGiven = true;
        } else if (std::strcmp(argv[i], "--rate") == 0 && hasValue) {
            config.packetsPerSecond = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--scaling") == 0) {
            scaling = true;
        } else if (std::strcmp(argv[i], "--report-spread") == 0) {
            reportSpread = true;
        } else if (std::strcmp(argv[i], "--threads") == 0 && hasValue) {
            threads = threadCounts(argv[++i]);
            if (threads.empty()) return usage(argv[0]);
        } else {
            return usage(argv[0]);
        }
    }
    if (config.pairs < 1 || config.seconds < 1 || config.packetsPerSecond < 1) {
        std::fprintf(stderr, "sessions (at least 2), seconds and rate must be positive\n");
        return 2;
    }
    if (reportSpread) {
        runReportSpreads(sessionsGiven ? 2 * config.pairs : 1000);
        return 0;
    }
    if (!threads.empty()) {
        const bool passed =
            runThreads(threads, sessionsGiven ? 2 * config.pairs : 100, secondsGiven ? config.seconds : 10);
        std::printf("%s\n", passed ? "load: PASS" : "load: FAIL");
        return passed ? 0 : 1;
    }
    std::vector<int> sizes = scaling ? std::vector<int>{5, 50, 500} : std::vector<int>{config.pairs};
    bool passed = true;
    const double raw = rawReceiveCpuPerPacketMicroseconds();
    std::printf("raw recvfrom on loopback: %.2f us CPU per datagram\n", raw);
    std::printf("%10s %12s %14s %12s\n", "sessions", "packets", "CPU/packet us", "against raw");
    std::vector<load::Result> results;
    for (int pairs : sizes) {
        config.pairs = pairs;
        load::Result result = load::run(config);
        for (const std::string &failure : result.failures) std::printf("  %s\n", failure.c_str());
        std::printf("%10d %12llu %14.2f %11.2fx\n", result.sessions,
                    static_cast<unsigned long long>(result.received), result.cpuPerPacketMicroseconds,
                    raw > 0 ? result.cpuPerPacketMicroseconds / raw : 0);
        passed = passed && result.passed;
        results.push_back(result);
    }
    for (const load::Result &result : results) std::printf("%s\n", result.summary.c_str());
    std::printf("%s\n", passed ? "load: PASS" : "load: FAIL");
    return passed ? 0 : 1;
}
