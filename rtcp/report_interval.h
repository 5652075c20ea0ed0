// The interval between a session's reports when it follows RFC 3550 (6.3,
// A.7): the share of the session bandwidth that RTCP may use, split between
// senders and receivers, divided among the members, kept above a minimum
// and randomised so that sessions started together drift apart.
#pragma once

#include <cstdint>

#include "core/qel_core.h"

// Who is in the session as one report sees it. `members` counts this
// session too, and `senders` counts it when it sent RTP since its last report.
struct ReportAudience {
    int32_t members;
    int32_t senders;
    bool weSent;
};

struct ReportIntervalInputs {
    ReportAudience audience;
    double rtcpBytesPerSecond;  // the RTCP share: 5 % of the session bandwidth
    double averageReportBytes;  // of the compounds sent and received, with their UDP and IP headers
    double minimumSeconds;      // 5 s, or the reduced minimum
    bool initial;               // no report sent yet: the minimum is halved
};

// The RTCP share of a session bandwidth given in bits per second, in bytes per second.
double rtcpShareBytesPerSecond(uint32_t sessionBandwidthBps);
// 5 s; with `reduced`, 360 s divided by the bandwidth in kbit/s where that is less.
double minimumReportSeconds(bool reduced, uint32_t sessionBandwidthBps);
// The interval before randomisation: the members' share of the bandwidth
// for one average report, at least the minimum.
double deterministicReportSeconds(const ReportIntervalInputs &inputs);
// The interval drawn from the deterministic one, uniformly over 0.5 to 1.5
// times it and divided by e - 3/2 (so that timer reconsideration does not
// lower the average rate), in nanoseconds.
int64_t randomisedReportIntervalNs(const ReportIntervalInputs &inputs, QelRandomGenerator *random);
// The running average of the report size after one more compound of `bytes`.
double nextAverageReportBytes(double average, int32_t bytes);
