#include <algorithm>

#include "media_clock.h"
#include "run_commands.h"
#include "sender.h"
#include "transport.h"

namespace qeltool {

namespace {
constexpr int64_t kStatusPeriodNs = 1000000000;
constexpr int64_t kReportPeriodNs = 5000000000;
constexpr int32_t kLongestWaitMs = 20;
}  // namespace

int runSend(const SendOptions &options) {
    Transport transport(options.bindAddress);
    StatusOutput output(options.json);
    Sender sender(options, static_cast<uint16_t>(options.destination.port + 1), output);

    const int64_t start = monotonicNs();
    int64_t nextStatus = start + kStatusPeriodNs;
    int64_t nextPeriod = start + kReportPeriodNs;
    while (!stopRequested()) {
        const int64_t now = monotonicNs();
        if (!sender.sendDue(now)) break;
        if (sender.takeReportArrived() || now >= nextStatus) {
            output.status(sender.report(now));
            nextStatus = now + kStatusPeriodNs;
        }
        if (now >= nextPeriod) {
            output.periodReport(sender.report(now));
            nextPeriod += kReportPeriodNs;
        }
        const int64_t wake = std::min({sender.nextPacketNs(), nextStatus, nextPeriod});
        Transport::runOnce(waitMsUntil(wake, monotonicNs(), kLongestWaitMs));
    }
    const SessionReport last = sender.report(monotonicNs());
    output.status(last);
    output.periodReport(last);
    return 0;
}

}  // namespace qeltool
