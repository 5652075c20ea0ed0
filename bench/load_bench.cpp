// The load program: 1000 sessions on one engine thread by default (500 RTP
// sessions with RTCP attached, talking to 500 plain ones), 50 packets per
// second each for 20 seconds, on 127.0.0.1. Prints one line per run and
// exits 0 when every run passed.
//
//   load_bench [--sessions N] [--seconds S] [--rate P]
//   load_bench --scaling [--seconds S]   runs 10, 100 and 1000 sessions
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "load_run.h"

int main(int argc, char **argv) {
    load::Config config;
    bool scaling = false;
    for (int i = 1; i < argc; ++i) {
        const bool hasValue = i + 1 < argc;
        if (std::strcmp(argv[i], "--sessions") == 0 && hasValue) {
            config.pairs = std::atoi(argv[++i]) / 2;
        } else if (std::strcmp(argv[i], "--seconds") == 0 && hasValue) {
            config.seconds = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--rate") == 0 && hasValue) {
            config.packetsPerSecond = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--scaling") == 0) {
            scaling = true;
        } else {
            std::fprintf(stderr, "usage: %s [--sessions N] [--seconds S] [--rate P] [--scaling]\n", argv[0]);
            return 2;
        }
    }
    if (config.pairs < 1 || config.seconds < 1 || config.packetsPerSecond < 1) {
        std::fprintf(stderr, "sessions, seconds and rate must be positive\n");
        return 2;
    }
    std::vector<int> sizes = scaling ? std::vector<int>{5, 50, 500} : std::vector<int>{config.pairs};
    bool passed = true;
    std::printf("%10s %12s %14s\n", "sessions", "packets", "CPU/packet us");
    std::vector<load::Result> results;
    for (int pairs : sizes) {
        config.pairs = pairs;
        load::Result result = load::run(config);
        for (const std::string &failure : result.failures) std::printf("  %s\n", failure.c_str());
        std::printf("%10d %12llu %14.2f\n", result.sessions, static_cast<unsigned long long>(result.received),
                    result.cpuPerPacketMicroseconds);
        passed = passed && result.passed;
        results.push_back(result);
    }
    for (const load::Result &result : results) std::printf("%s\n", result.summary.c_str());
    std::printf("%s\n", passed ? "load: PASS" : "load: FAIL");
    return passed ? 0 : 1;
}
