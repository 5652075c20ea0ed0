// What an RTCP session knows at one moment, gathered through the public
// interface: the own sending counters and, per remote source, its CNAME,
// the statistics we report about it and those it reports about us.
#pragma once

#include <qelrtp.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "endpoint.h"
#include "reception_books.h"

namespace qeltool {

struct LossReport {
    double fractionLost = 0;     // 0 .. 1
    int32_t cumulativeLost = 0;  // signed: duplicates make it negative
    double jitterMs = 0;
};

struct SourceReport {
    uint32_t ssrc = 0;
    std::string cname;
    uint64_t packetsReceived = 0;               // RTP packets this host read from the source
    std::optional<LossReport> reportToSource;   // our last report about the source
    std::optional<LossReport> reportFromSource; // the source's last report about us
    std::optional<double> roundTripMs;          // from the LSR and DLSR of its last report
    std::optional<uint32_t> senderPackets;      // from its last sender report
    std::optional<uint32_t> senderOctets;
    bool left = false;                          // said BYE, or was dropped from the table
    std::optional<ReceptionFigures> reception;  // the receiver's live figures of the source
    std::optional<Endpoint> rtpAddress;         // where its RTP last came from
    std::optional<Endpoint> rtcpAddress;        // where its RTCP last came from
};

struct SessionReport {
    const char *role = "";
    bool sending = false;
    double elapsedSeconds = 0;
    uint32_t ssrc = 0;
    uint64_t packetsSent = 0;
    uint64_t octetsSent = 0;
    std::vector<SourceReport> sources;
    std::optional<RtpSrtpStats> srtp;  // what SRTP refused; nothing for a plain session
};

// Keeps, per source, the round-trip time measured when its last report
// arrived: the time has to be taken at arrival, not when it is shown.
class RoundTripTracker {
public:
    // Call right after an RTCP datagram from ssrc was processed.
    void reportArrived(RtcpSessionHandle session, uint32_t ssrc);
    std::optional<double> roundTripMs(uint32_t ssrc) const;

private:
    std::map<uint32_t, double> roundTripMs_;
};

// Walks the participant table of session.
std::vector<SourceReport> collectSources(RtcpSessionHandle session, const RoundTripTracker &roundTrips,
                                         const std::map<uint32_t, uint64_t> &packetsReceived);

// Remembers the sources seen, so that one which left (a BYE takes it out of
// the table) still shows, as it was last seen.
class SourceHistory {
public:
    std::vector<SourceReport> merge(std::vector<SourceReport> live);

private:
    std::map<uint32_t, SourceReport> lastSeen_;
};

// The loss and jitter of a report block; nothing for a block never filled.
std::optional<LossReport> lossReportOf(const RtcpSourceReportInfo &block);

// Reads the CNAME text of an RtcpSourceInfo, which need not be terminated.
std::string cnameOf(const RtcpSourceInfo &info);

}  // namespace qeltool
