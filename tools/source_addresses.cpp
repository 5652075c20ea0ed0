/*
 * Keeps the latest sender address per SSRC, in one map for RTP and one for RTCP, and copies them
 * into reports on request.
 */
#include "source_addresses.h"

#include "reception_books.h"

namespace qeltool {

void SourceAddresses::note(std::map<uint32_t, Endpoint> &addresses, uint32_t ssrc, const sockaddr_storage &from) {
    const Endpoint source(from);
    // An address that is not set leaves the last good one in place.
    if (!source.isSet()) return;
    const auto known = addresses.find(ssrc);
    // A known source is updated even when the map is full; the limit holds back new ones only.
    if (known != addresses.end()) {
        known->second = source;
    } else if (addresses.size() < kMostSourcesCounted) {
        addresses.emplace(ssrc, source);
    }
}

std::optional<Endpoint> SourceAddresses::find(const std::map<uint32_t, Endpoint> &addresses, uint32_t ssrc) {
    const auto known = addresses.find(ssrc);
    if (known == addresses.end()) return std::nullopt;
    return known->second;
}

void SourceAddresses::fill(std::vector<SourceReport> &sources) const {
    for (SourceReport &source : sources) {
        if (auto rtp = find(rtp_, source.ssrc)) source.rtpAddress = rtp;
        if (auto rtcp = find(rtcp_, source.ssrc)) source.rtcpAddress = rtcp;
    }
}

}  // namespace qeltool
