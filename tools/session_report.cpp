/*
 * Reads the participant table of an RTCP session into plain records for output. collectSources()
 * walks the table, converts the raw report fields and adds the round trip that RoundTripTracker
 * stored when a report arrived. SourceHistory then merges such a list with what it saw before, so
 * it can only bring back a source that was in an earlier list.
 */
#include "session_report.h"

#include <algorithm>
#include <cstring>

#include "codec.h"
#include "media_clock.h"

namespace qeltool {

namespace {

constexpr size_t kMaxSourcesListed = 64;

// Cumulative loss is a signed 24-bit field: 0xFFFFFF moves up to 0xFFFFFF00 and comes back down as
// -1.
int32_t signExtend24(uint32_t value) {
    return static_cast<int32_t>(value << 8) >> 8;
}

}  // namespace

std::optional<LossReport> lossReportOf(const RtcpSourceReportInfo &block) {
    // Sequence numbers start at random, so a block that was ever filled has a
    // nonzero extended highest sequence number.
    if (!block.valid || block.extendedHighestSeq == 0) return std::nullopt;
    LossReport report;
    report.fractionLost = block.fractionLost / 256.0;
    report.cumulativeLost = signExtend24(block.cumulativeLost);
    // Jitter comes in timestamp units: 80 at 8 kHz is 10 ms.
    report.jitterMs = block.jitter * 1000.0 / Codec::kRtpClockRate;
    return report;
}

std::string cnameOf(const RtcpSourceInfo &info) {
    return std::string(info.cname, strnlen(info.cname, sizeof info.cname));
}

void RoundTripTracker::reportArrived(RtcpSessionHandle session, uint32_t ssrc) {
    RtcpSourceInfo info{};
    if (rtcpGetSourceInfo(session, ssrc, &info) != 0 || info.isSelf) return;
    const RtcpSourceReportInfo &block = info.reportFromSource;
    // A zero LSR means the source has not yet had a sender report from us, so there is nothing to
    // measure.
    if (!block.valid || block.lastSr == 0) return;
    // RFC 3550 6.4.1: arrival - LSR - DLSR, all in 1/65536 s.
    const uint32_t roundTrip = ntpMiddle(ntpNow()) - block.lastSr - block.delaySinceLastSr;
    // A negative difference shows up as a huge unsigned value and is dropped, which keeps the
    // earlier result.
    if (roundTrip >= 0x80000000u) return;  // the peer's clock or DLSR is off
    // A report 1.5 s after our sender report, with a DLSR of 1 s, gives 98304 - 65536 = 32768, or
    // 500 ms.
    roundTripMs_[ssrc] = roundTrip * 1000.0 / 65536.0;
}

std::optional<double> RoundTripTracker::roundTripMs(uint32_t ssrc) const {
    const auto found = roundTripMs_.find(ssrc);
    if (found == roundTripMs_.end()) return std::nullopt;
    return found->second;
}

std::vector<SourceReport> collectSources(RtcpSessionHandle session, const RoundTripTracker &roundTrips,
                                         const std::map<uint32_t, uint64_t> &packetsReceived) {
    std::vector<SourceReport> sources;
    uint32_t ssrc = 0;
    for (int32_t index = rtcpGetEnumFirst(session, &ssrc); index >= 0 && sources.size() < kMaxSourcesListed;
         index = rtcpGetEnumNext(session, index, &ssrc)) {
        RtcpSourceInfo info{};
        if (rtcpGetSourceInfo(session, ssrc, &info) != 0 || info.isSelf) continue;
        SourceReport source;
        source.ssrc = ssrc;
        source.cname = cnameOf(info);
        const auto counted = packetsReceived.find(ssrc);
        if (counted != packetsReceived.end()) source.packetsReceived = counted->second;
        source.reportToSource = lossReportOf(info.reportToSource);
        source.reportFromSource = lossReportOf(info.reportFromSource);
        source.roundTripMs = roundTrips.roundTripMs(ssrc);
        if (info.senderInfo.ntpMsw != 0) {
            source.senderPackets = info.senderInfo.packetCount;
            source.senderOctets = info.senderInfo.octetCount;
        }
        sources.push_back(source);
    }
    return sources;
}

std::vector<SourceReport> SourceHistory::merge(std::vector<SourceReport> live) {
    for (const SourceReport &source : live) {
        // A full history still updates the sources it knows and only turns new ones away.
        if (lastSeen_.size() < kMaxSourcesListed || lastSeen_.count(source.ssrc) != 0) lastSeen_[source.ssrc] = source;
    }
    for (const auto &[ssrc, source] : lastSeen_) {
        const bool present = std::any_of(live.begin(), live.end(), [&](const SourceReport &s) { return s.ssrc == ssrc; });
        if (!present) {
            live.push_back(source);
            // Marked on the copy, so the stored entry does not say the source is gone if it
            // returns.
            live.back().left = true;
        }
    }
    return live;
}

}  // namespace qeltool
