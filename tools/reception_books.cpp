/*
 * Counts packets per source and keeps loss and jitter for each in an RTCP session that sends
 * nothing here. Accounting feeds both the counter and the session; taking the figures closes the
 * interval, copies what the session knows into a lasting map and returns that map.
 */
#include "reception_books.h"

#include "codec.h"
#include "session_report.h"
#include "tool_error.h"

namespace qeltool {

namespace {
constexpr int32_t kLargestReport = 1048;
}  // namespace

ReceptionBooks::ReceptionBooks(uint32_t ownSsrc, const std::string &cname) {
    session_ = rtcpOpen(ownSsrc, 0, cname.c_str());
    if (session_ == nullptr) throw ToolError(Failure::Network, "cannot open the RTCP session that keeps the figures");
}

ReceptionBooks::~ReceptionBooks() { rtcpClose(session_); }

void ReceptionBooks::account(uint32_t ssrc, uint32_t arrivalTime, uint32_t timestamp, uint16_t sequenceNumber) {
    auto counted = received_.find(ssrc);
    if (counted == received_.end()) {
        // At the limit a new source is dropped before it reaches the session too; sources already
        // counted go on.
        if (received_.size() >= kMostSourcesCounted) return;
        counted = received_.emplace(ssrc, 0).first;
    }
    counted->second++;
    rtcpRTPPacketRecv(session_, ssrc, arrivalTime, timestamp, sequenceNumber);
}

std::vector<ReceptionFigures> ReceptionBooks::take() {
    // Building a report is what brings the library's figures up to date; it is not sent.
    uint8_t report[kLargestReport];
    RtcpBuffer buffer{sizeof report, report};
    rtcpCreateRTCPPacket(session_, &buffer);

    for (const auto &[ssrc, received] : received_) {
        RtcpSourceInfo info{};
        if (rtcpGetSourceInfo(session_, ssrc, &info) != 0 || info.isSelf) continue;
        const std::optional<LossReport> loss = lossReportOf(info.reportToSource);
        // The entry outlives this call, so a source skipped above, or one without a loss report,
        // keeps its earlier values.
        ReceptionFigures &figures = lastTaken_[ssrc];
        figures.ssrc = ssrc;
        figures.received = received;
        if (loss) {
            figures.cumulativeLost = loss->cumulativeLost;
            figures.fractionLost = loss->fractionLost;
            figures.jitterMs = loss->jitterMs;
        }
        // Signed, since the loss may be negative: 98 received and 2 lost give 100, as do 103
        // received and -3 lost.
        figures.expected = static_cast<int64_t>(received) + figures.cumulativeLost;
    }
    std::vector<ReceptionFigures> all;
    for (const auto &[ssrc, figures] : lastTaken_) all.push_back(figures);
    return all;
}

}  // namespace qeltool
