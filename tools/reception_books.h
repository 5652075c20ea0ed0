// The receiver's live reception figures, kept by the library: an RTCP
// session of their own that every packet read is accounted to and whose
// reception interval is closed each time the figures are taken. The
// session that reports on the wire keeps its own intervals, so its report
// periods stay as they are, and a source that sends no RTCP, or a receiver
// that reports to no one, still has loss and jitter.
#pragma once

#include <qelrtp.h>

#include "endpoint.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qeltool {

// The sources the tool keeps figures and addresses for: a flood of made-up
// SSRCs stops here.
inline constexpr size_t kMostSourcesCounted = 1024;

struct ReceptionFigures {
    uint32_t ssrc = 0;
    std::string cname;
    uint64_t received = 0;       // packets read from the source, duplicates included
    int64_t expected = 0;        // received + cumulativeLost
    int32_t cumulativeLost = 0;  // as RFC 3550 counts it: negative after duplicates
    double fractionLost = 0;     // 0 .. 1, over the time since the figures were last taken
    double jitterMs = 0;
    std::optional<Endpoint> rtpAddress;  // where its RTP last came from
};

class ReceptionBooks {
public:
    // ownSsrc is the receiver's, so that a source using it collides here too. Throws ToolError.
    ReceptionBooks(uint32_t ownSsrc, const std::string &cname);
    ~ReceptionBooks();
    ReceptionBooks(const ReceptionBooks &) = delete;
    ReceptionBooks &operator=(const ReceptionBooks &) = delete;

    // Accounts one RTP packet read, arrivalTime in units of its timestamp.
    void account(uint32_t ssrc, uint32_t arrivalTime, uint32_t timestamp, uint16_t sequenceNumber);
    // Closes the interval and gives every source's figures, the ones no
    // longer in the table as they were last taken.
    std::vector<ReceptionFigures> take();
    const std::map<uint32_t, uint64_t> &packetsReceived() const { return received_; }

private:
    RtcpSessionHandle session_ = nullptr;
    std::map<uint32_t, uint64_t> received_;
    std::map<uint32_t, ReceptionFigures> lastTaken_;
};

}  // namespace qeltool
