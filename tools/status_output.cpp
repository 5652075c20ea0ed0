/*
 * Formats session reports and reception figures for stdout, either as text lines or as one JSON
 * object per line. The mode is fixed at construction: the text calls return early in JSON mode and
 * object() prints nothing outside it, so callers need not test the mode. On a terminal the status
 * line is left without a newline and redrawn in place. statusShown_ records that such a line is
 * open, so that event() can erase it and the destructor can end it.
 */
#include "status_output.h"

#include <nlohmann/json.hpp>
#include <unistd.h>

#include <cstdio>
#include <iostream>

namespace qeltool {

namespace {

// std::to_string would print six decimals; this rounds to the number asked for, so fixed(3.14159,
// 2) gives "3.14". Text beyond 63 characters is cut.
std::string fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// fractionLost is a ratio, scaled to a percentage only here: 0.025 prints as "2.5%", while the
// JSON carries 0.025.
std::string describeLoss(const LossReport &loss) {
    return "lost " + std::to_string(loss.cumulativeLost) + " (" + fixed(loss.fractionLost * 100.0, 1) +
           "%), jitter " + fixed(loss.jitterMs, 2) + " ms";
}

std::string describeFigures(const ReceptionFigures &figures) {
    return std::to_string(figures.received) + " pkts of " + std::to_string(figures.expected) + ", lost " +
           std::to_string(figures.cumulativeLost) + " (" + fixed(figures.fractionLost * 100.0, 1) + "%), jitter " +
           fixed(figures.jitterMs, 2) + " ms";
}

// A missing round trip prints as "-", which keeps it apart from a measured 0.00 ms.
std::string describeRoundTrip(const std::optional<double> &roundTripMs) {
    return roundTripMs ? "rtt " + fixed(*roundTripMs, 2) + " ms" : "rtt -";
}

// A missing report becomes JSON null, so the key it is stored under stays in the object.
nlohmann::json lossJson(const std::optional<LossReport> &loss) {
    if (!loss) return nullptr;
    return {{"fractionLost", loss->fractionLost}, {"cumulativeLost", loss->cumulativeLost},
            {"jitterMs", loss->jitterMs}};
}

std::string describeSrtp(const RtpSrtpStats &srtp) {
    return "srtp: " + std::to_string(srtp.authenticationFailures) + " authentication failures, " +
           std::to_string(srtp.replays) + " replays";
}

// Plain sessions show no SRTP figures at all.
void addSrtpJson(nlohmann::json &object, const std::optional<RtpSrtpStats> &srtp) {
    if (srtp)
        object["srtp"] = {{"authenticationFailures", srtp->authenticationFailures}, {"replays", srtp->replays}};
}

nlohmann::json addressJson(const std::optional<Endpoint> &address) {
    if (!address) return nullptr;
    return address->text();
}

// " from 127.0.0.1:5004" when the address is known.
std::string fromText(const std::optional<Endpoint> &address) { return address ? " from " + address->text() : ""; }

// Serves both the round trip and the sender counters; null again stands for a value that is not
// known.
template <typename T> nlohmann::json optionalJson(const std::optional<T> &value) {
    if (!value) return nullptr;
    return *value;
}

}  // namespace

// Zero-padded to eight digits, so 0x1a2b gives "0x00001a2b"; the ten characters and the terminator
// fit the buffer.
std::string hexSsrc(uint32_t ssrc) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", ssrc);
    return text;
}

// The terminal check is made once, so both flags hold for the object's lifetime.
StatusOutput::StatusOutput(bool json) : json_(json), terminal_(isatty(STDOUT_FILENO) == 1) {}

StatusOutput::~StatusOutput() { endStatusLine(); }

// Only a line drawn in place lacks its newline. Clearing the flag makes a second call print
// nothing.
void StatusOutput::endStatusLine() {
    if (statusShown_ && terminal_) std::cout << "\n" << std::flush;
    statusShown_ = false;
}

void StatusOutput::status(const SessionReport &report) {
    if (json_) return;
    if (terminal_) {
        // The carriage return goes back to the first column and the escape sequence erases the
        // row, so a shorter line leaves no tail of a longer one. With no newline, the flush is
        // what makes the text appear.
        std::cout << "\r\033[K" << statusLine(report) << std::flush;
        statusShown_ = true;
    } else {
        std::cout << statusLine(report) << "\n" << std::flush;
    }
}

void StatusOutput::event(const std::string &line) {
    if (json_) return;
    // The event takes over the row of the open status line; the next status() draws a fresh one
    // below it.
    if (terminal_ && statusShown_) std::cout << "\r\033[K";
    statusShown_ = false;
    std::cout << line << "\n" << std::flush;
}

void StatusOutput::object(const nlohmann::json &value) {
    // dump() without an indent puts no line breaks in the output, which keeps each object on one
    // line. The flush hands it to a reading pipe at once.
    if (json_) std::cout << value.dump() << "\n" << std::flush;
}

void StatusOutput::periodReport(const SessionReport &report) { object(toJson(report)); }

std::string StatusOutput::statusLine(const SessionReport &report) {
    std::string line = std::string(report.role) + " " + fixed(report.elapsedSeconds, 1) + "s";
    // A session that is not sending and has no sources yet says that it is waiting; a sender shows
    // its own counters instead, even at zero.
    if (report.sending)
        line += " | sent " + std::to_string(report.packetsSent) + " pkts " + std::to_string(report.octetsSent) + " B";
    else if (report.sources.empty())
        line += " | waiting for RTP";
    for (const SourceReport &source : report.sources) {
        line += " | " + hexSsrc(source.ssrc) + " " + (source.cname.empty() ? "-" : source.cname) +
                fromText(source.rtpAddress ? source.rtpAddress : source.rtcpAddress) + ":";
        // The fullest account available wins: reception figures first, then the packet count with
        // our report to the source, and for a source that sent us no RTP, the loss it reports back
        // to us.
        if (source.reception) {
            line += " " + describeFigures(*source.reception);
        } else if (source.packetsReceived > 0) {
            line += " " + std::to_string(source.packetsReceived) + " pkts, ";
            line += source.reportToSource ? describeLoss(*source.reportToSource) : "lost -, jitter -";
        } else {
            line += " reports ";
            line += source.reportFromSource ? describeLoss(*source.reportFromSource) : "none yet";
        }
        line += ", " + describeRoundTrip(source.roundTripMs);
        if (source.left) line += " (left)";
    }
    if (report.srtp) line += " | " + describeSrtp(*report.srtp);
    return line;
}

nlohmann::json StatusOutput::toJson(const SessionReport &report) {
    // Starts as an explicit array, so a session without sources yields [] and not null.
    nlohmann::json sources = nlohmann::json::array();
    for (const SourceReport &source : report.sources) {
        sources.push_back({{"ssrc", hexSsrc(source.ssrc)},
                           {"cname", source.cname},
                           {"packetsReceived", source.packetsReceived},
                           {"reportToSource", lossJson(source.reportToSource)},
                           {"reportFromSource", lossJson(source.reportFromSource)},
                           {"rttMs", optionalJson(source.roundTripMs)},
                           {"senderPackets", optionalJson(source.senderPackets)},
                           {"senderOctets", optionalJson(source.senderOctets)},
                           {"left", source.left},
                           {"rtpAddress", addressJson(source.rtpAddress)},
                           {"rtcpAddress", addressJson(source.rtcpAddress)}});
    }
    nlohmann::json object = {{"type", "report"},
                             {"role", report.role},
                             {"time", report.elapsedSeconds},
                             {"ssrc", hexSsrc(report.ssrc)},
                             {"packetsSent", report.packetsSent},
                             {"octetsSent", report.octetsSent},
                             {"sources", sources}};
    // Unlike the null fields above, the "srtp" key is left out altogether for a plain session.
    addSrtpJson(object, report.srtp);
    return object;
}

// Builds the JSON and the summary lines in one pass and leaves it to event() and object() to drop
// what the mode does not show. In text mode a call with summary false therefore prints nothing.
void StatusOutput::figures(const char *role, double elapsedSeconds, const std::vector<ReceptionFigures> &all,
                           const std::optional<RtpSrtpStats> &srtp, const std::optional<uint64_t> &refused,
                           bool summary) {
    nlohmann::json sources = nlohmann::json::array();
    for (const ReceptionFigures &source : all) {
        sources.push_back({{"ssrc", hexSsrc(source.ssrc)},
                           {"cname", source.cname},
                           {"received", source.received},
                           {"expected", source.expected},
                           {"cumulativeLost", source.cumulativeLost},
                           {"fractionLost", source.fractionLost},
                           {"jitterMs", source.jitterMs},
                           {"rtpAddress", addressJson(source.rtpAddress)}});
        if (summary)
            event(std::string(role) + ": summary " + hexSsrc(source.ssrc) + " (" +
                  (source.cname.empty() ? "-" : source.cname) + ")" + fromText(source.rtpAddress) + ": " +
                  describeFigures(source));
    }
    if (summary && srtp) event(std::string(role) + ": summary " + describeSrtp(*srtp));
    // Tests whether a count is present, not its value, so a count of 0 is still printed.
    if (summary && refused)
        event(std::string(role) + ": summary " + std::to_string(*refused) + " datagrams of other sources refused");
    nlohmann::json figures = {
        {"type", summary ? "summary" : "stats"}, {"role", role}, {"time", elapsedSeconds}, {"sources", sources}};
    addSrtpJson(figures, srtp);
    if (refused) figures["refused"] = *refused;
    object(figures);
}

std::string describeArrival(const SourceReport &source) {
    std::string line = "rtcp from " + hexSsrc(source.ssrc) + " (" + (source.cname.empty() ? "-" : source.cname) + ")" +
                       (source.rtcpAddress ? " at " + source.rtcpAddress->text() : "") + ":";
    // senderPackets vouches for senderOctets as well, so the two have to be set together.
    if (source.senderPackets)
        line += " SR " + std::to_string(*source.senderPackets) + " pkts " + std::to_string(*source.senderOctets) + " B;";
    line += source.reportFromSource ? " RR about us " + describeLoss(*source.reportFromSource) : " no report about us";
    if (source.roundTripMs) line += ", " + describeRoundTrip(source.roundTripMs);
    return line;
}

}  // namespace qeltool
