// The report spread run: many RTCP sessions on one engine thread started
// together, all reporting to one collecting socket on 127.0.0.1, and when
// each one's first report arrives. With the fixed period they all report in
// the same moment; with the RFC 3550 interval their first reports spread
// over the randomised range. Used by bench/load_bench.cpp (--report-spread).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "load_run.h"
#include "qelrtp.h"

namespace load {

struct SpreadResult {
    int sessions = 0;
    int reported = 0;         // sessions whose first report arrived within the window
    double firstMs = 0;       // the earliest first report, after the start of the first session
    double lastMs = 0;        // the latest
    double startingMs = 0;    // starting all the sessions' reports took this long
    int busiestMillisecond = 0;  // first reports in the busiest millisecond
    int busiestTenth = 0;        // and in the busiest 100 ms
};

// Opens `sessions` sessions in `mode`, starts their reports one after the
// other and collects for `windowSeconds`.
inline SpreadResult runReportSpread(int sessions, int32_t mode, uint32_t bandwidthBps, int windowSeconds) {
    SpreadResult result;
    raiseDescriptorLimit();
    if (rtcpInitEx(kLoopback) != 0) return result;
    uint16_t collectorPort = 0;
    const int collector = openLoopbackCollector(8 << 20, SOCK_NONBLOCK, &collectorPort);
    if (collector < 0) {
        rtcpEnd();
        return result;
    }

    std::vector<RtcpSessionHandle> opened;
    for (int i = 0; i < sessions; ++i) {
        const std::string cname = "spread" + std::to_string(i) + "@127.0.0.1";
        RtcpSessionHandle session = rtcpOpen(0x10000000u + static_cast<uint32_t>(i), 0, cname.c_str());
        if (session == nullptr) break;
        rtcpSetReportInterval(session, mode, bandwidthBps);
        opened.push_back(session);
    }
    result.sessions = static_cast<int>(opened.size());

    const auto start = Clock::now();
    for (RtcpSessionHandle session : opened) rtcpSetRemoteAddress(session, kLoopback, collectorPort);
    result.startingMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();

    std::unordered_map<uint32_t, double> firstReportMs;
    const auto end = start + std::chrono::seconds(windowSeconds);
    uint8_t datagram[1500];
    while (Clock::now() < end) {
        QelSelectRunOnce(1);
        for (int read = 0; read < 4096; ++read) {
            const ssize_t got = recv(collector, datagram, sizeof datagram, 0);
            if (got < 8) break;
            const double at = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            const uint32_t ssrc = (uint32_t{datagram[4]} << 24) | (uint32_t{datagram[5]} << 16) |
                                  (uint32_t{datagram[6]} << 8) | datagram[7];
            firstReportMs.emplace(ssrc, at);
        }
    }
    for (RtcpSessionHandle session : opened) rtcpClose(session);
    close(collector);
    rtcpEnd();

    result.reported = static_cast<int>(firstReportMs.size());
    if (firstReportMs.empty()) return result;
    std::map<int64_t, int> perMillisecond, perTenth;
    result.firstMs = 1e18;
    for (const auto &[ssrc, at] : firstReportMs) {
        result.firstMs = std::min(result.firstMs, at);
        result.lastMs = std::max(result.lastMs, at);
        ++perMillisecond[static_cast<int64_t>(at)];
        ++perTenth[static_cast<int64_t>(at / 100)];
    }
    for (const auto &[bucket, count] : perMillisecond) result.busiestMillisecond = std::max(result.busiestMillisecond, count);
    for (const auto &[bucket, count] : perTenth) result.busiestTenth = std::max(result.busiestTenth, count);
    return result;
}

}  // namespace load
