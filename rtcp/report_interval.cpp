// The RFC 3550 report interval: the deterministic part, its randomisation
// and the running average of the report size.
#include "rtcp/report_interval.h"

namespace {

constexpr double kRtcpBandwidthFraction = 0.05;
constexpr double kSenderFraction = 0.25;
constexpr double kReceiverFraction = 1.0 - kSenderFraction;
constexpr double kMinimumSeconds = 5.0;
constexpr double kReducedMinimumKbitSeconds = 360.0;
// e - 3/2: the randomised interval is divided by it, which makes up for
// reconsideration sending a little later than the interval drawn.
constexpr double kCompensation = 2.71828182845904523536 - 1.5;
constexpr double kNanosecondsPerSecond = 1e9;
constexpr double kTwoTo32 = 4294967296.0;

}  // namespace

double rtcpShareBytesPerSecond(uint32_t sessionBandwidthBps) {
    return static_cast<double>(sessionBandwidthBps) * kRtcpBandwidthFraction / 8.0;
}

double minimumReportSeconds(bool reduced, uint32_t sessionBandwidthBps) {
    if (!reduced || sessionBandwidthBps == 0) return kMinimumSeconds;
    const double reducedSeconds = kReducedMinimumKbitSeconds * 1000.0 / static_cast<double>(sessionBandwidthBps);
    return reducedSeconds < kMinimumSeconds ? reducedSeconds : kMinimumSeconds;
}

double deterministicReportSeconds(const ReportIntervalInputs &inputs) {
    const double minimum = inputs.initial ? inputs.minimumSeconds / 2.0 : inputs.minimumSeconds;
    double bandwidth = inputs.rtcpBytesPerSecond;
    int32_t sharing = inputs.audience.members;
    // While senders are at most a quarter of the members, they share a
    // quarter of the RTCP bandwidth and the receivers the rest, so that a
    // new sender learns the CNAMEs of the others soon.
    if (inputs.audience.senders <= inputs.audience.members * kSenderFraction) {
        if (inputs.audience.weSent) {
            bandwidth *= kSenderFraction;
            sharing = inputs.audience.senders;
        } else {
            bandwidth *= kReceiverFraction;
            sharing -= inputs.audience.senders;
        }
    }
    if (bandwidth <= 0.0) return minimum;
    const double seconds = inputs.averageReportBytes * sharing / bandwidth;
    return seconds < minimum ? minimum : seconds;
}

int64_t randomisedReportIntervalNs(const ReportIntervalInputs &inputs, QelRandomGenerator *random) {
    const double uniform = QelRandomGeneratorGetValue(random) / kTwoTo32;  // [0, 1)
    const double seconds = deterministicReportSeconds(inputs) * (uniform + 0.5) / kCompensation;
    return static_cast<int64_t>(seconds * kNanosecondsPerSecond);
}

double nextAverageReportBytes(double average, int32_t bytes) {
    return static_cast<double>(bytes) / 16.0 + average * 15.0 / 16.0;
}
