#include "media_clock.h"
#include "receiver.h"
#include "run_commands.h"
#include "transport.h"

#include <nlohmann/json.hpp>

namespace qeltool {

namespace {
constexpr int64_t kStatusPeriodNs = 1000000000;
constexpr int64_t kReportPeriodNs = 5000000000;
// The tool's own RTCP socket is looked at between engine runs: keep them short.
constexpr int32_t kLongestWaitMs = 10;

double seconds(int64_t ns) { return static_cast<double>(ns) / 1e9; }
}  // namespace

int runRecv(const RecvOptions &options) {
    Transport transport(options.local.ipv4Address());
    StatusOutput output(options.json);
    Receiver receiver(options, output);
    const Endpoint local = options.local.withPort(receiver.rtpPort());
    std::string where = "recv: listening on " + local.text() + ", RTCP on port " + std::to_string(receiver.rtcpPort());
    if (options.group) where += ", in group " + options.group->hostText();
    output.event(where);
    output.object({{"type", "listening"}, {"rtpPort", receiver.rtpPort()}, {"rtcpPort", receiver.rtcpPort()}});
    if (options.srtp && !options.peer) {
        // The library reads protected reports itself and does not say where they come from.
        const std::string text = "with SRTP the sender's reports do not tell where to answer; --peer HOST:PORT "
                                 "sends our receiver reports there";
        output.event("recv: note: " + text);
        output.object({{"type", "note"}, {"role", "recv"}, {"text", text}});
    }

    const int64_t start = monotonicNs();
    const int64_t end = options.durationSeconds > 0 ? start + static_cast<int64_t>(options.durationSeconds * 1e9) : 0;
    int64_t nextStatus = start + kStatusPeriodNs;
    int64_t nextPeriod = start + kReportPeriodNs;
    while (!stopRequested()) {
        const int64_t now = monotonicNs();
        if (end != 0 && now >= end) break;
        receiver.pollReports();
        receiver.play(now);
        if (now >= nextStatus) {
            output.figures("recv", seconds(now - start), receiver.takeFigures(), receiver.srtpStats(), false);
            output.status(receiver.report(now));
            nextStatus = now + kStatusPeriodNs;
        } else if (receiver.takeReportArrived()) {
            output.status(receiver.report(now));
        }
        if (now >= nextPeriod) {
            output.periodReport(receiver.report(now));
            nextPeriod += kReportPeriodNs;
        }
        Transport::runOnce(waitMsUntil(std::min(nextStatus, nextPeriod), monotonicNs(), kLongestWaitMs));
    }
    // The last packets waiting are read first, then the figures are taken once more.
    Transport::runOnce(0);
    receiver.pollReports();
    const int64_t stop = monotonicNs();
    receiver.finishPlayout(stop);
    const std::vector<ReceptionFigures> summary = receiver.takeFigures();
    const SessionReport last = receiver.report(stop);
    output.status(last);
    output.periodReport(last);
    output.figures("recv", seconds(stop - start), summary, receiver.srtpStats(), true);
    return 0;
}

}  // namespace qeltool
