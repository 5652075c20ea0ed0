/*
 * Runs the receiver on one thread until a stop is requested or the duration ends. Each pass writes
 * the audio that is due, prints what its timers or a new report call for, then lets the engine
 * read packets for a short while. After the loss of the loop condition a final read, playout and
 * summary follow.
 */
#include "media_clock.h"
#include "receiver.h"
#include "run_commands.h"
#include "transport.h"

#include <nlohmann/json.hpp>

namespace qeltool {

namespace {
constexpr int64_t kStatusPeriodNs = 1000000000;
constexpr int64_t kReportPeriodNs = 5000000000;
// The playout writes each frame when its time has come: keep the engine runs short.
constexpr int32_t kLongestWaitMs = 10;

double seconds(int64_t ns) { return static_cast<double>(ns) / 1e9; }
}  // namespace

int runRecv(const RecvOptions &options) {
    Transport transport(options.local.ipv4Address());
    StatusOutput output(options.json);
    // Holds a reference to output, which is declared first and so outlives it.
    Receiver receiver(options, output);
    const Endpoint local = receiver.local();
    std::string where = "recv: listening on " + local.text() + ", RTCP on port " + std::to_string(receiver.rtcpPort());
    if (options.group) where += ", in group " + options.group->hostText();
    if (options.onlyFrom) where += ", only from " + options.onlyFrom->text();
    if (options.latch) where += ", latching on the first stream";
    output.event(where);
    output.object({{"type", "listening"},
                   {"rtpPort", receiver.rtpPort()},
                   {"rtcpPort", receiver.rtcpPort()},
                   {"local", local.text()}});

    const int64_t start = monotonicNs();
    // Zero stands for no end: 1.5 s gives start + 1500000000 ns, while 0 runs until stopped.
    const int64_t end = options.durationSeconds > 0 ? start + static_cast<int64_t>(options.durationSeconds * 1e9) : 0;
    int64_t nextStatus = start + kStatusPeriodNs;
    int64_t nextPeriod = start + kReportPeriodNs;
    while (!stopRequested()) {
        const int64_t now = monotonicNs();
        if (end != 0 && now >= end) break;
        receiver.play(now);
        if (now >= nextStatus) {
            // Figures are taken before the report is built, because the report shows the ones last
            // taken.
            output.figures("recv", seconds(now - start), receiver.takeFigures(), receiver.srtpStats(),
                           receiver.refused(), false);
            output.status(receiver.report(now));
            // Counted from now, so a stall doesn't cause a burst of status lines; the period below
            // advances in fixed steps and catches up one report per pass.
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
    const int64_t stop = monotonicNs();
    receiver.finishPlayout(stop);
    // The same order as in the loop: the last report shows these final figures.
    const std::vector<ReceptionFigures> summary = receiver.takeFigures();
    const SessionReport last = receiver.report(stop);
    output.status(last);
    output.periodReport(last);
    output.figures("recv", seconds(stop - start), summary, receiver.srtpStats(), receiver.refused(), true);
    return 0;
}

}  // namespace qeltool
