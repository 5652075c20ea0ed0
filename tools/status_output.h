// What the tool prints on stdout: a status line refreshed in place on a
// terminal (one line per refresh otherwise), event lines, or with --json one
// JSON object per line.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <vector>

#include "session_report.h"

namespace qeltool {

class StatusOutput {
public:
    explicit StatusOutput(bool json);
    ~StatusOutput();
    StatusOutput(const StatusOutput &) = delete;
    StatusOutput &operator=(const StatusOutput &) = delete;

    // The live status line; not shown in JSON mode.
    void status(const SessionReport &report);
    // A line of its own, such as a DTMF digit or an RTCP arrival; not shown in JSON mode.
    void event(const std::string &line);
    // One object per line; shown in JSON mode only.
    void object(const nlohmann::json &value);
    // The per-period report: a JSON object, or nothing in status mode.
    void periodReport(const SessionReport &report);

    // The receiver's reception figures: with --json an object of type
    // "stats" (each second) or "summary" (at the end); a line per source for the summary otherwise.
    // srtp: what SRTP refused, shown when the session is protected; refused:
    // the datagrams of other sources, shown when a source policy is in force.
    void figures(const char *role, double elapsedSeconds, const std::vector<ReceptionFigures> &all,
                 const std::optional<RtpSrtpStats> &srtp, const std::optional<uint64_t> &refused, bool summary);

    static std::string statusLine(const SessionReport &report);
    static nlohmann::json toJson(const SessionReport &report);

private:
    void endStatusLine();

    bool json_;
    bool terminal_;
    bool statusShown_ = false;
};

// "0x1234abcd"
std::string hexSsrc(uint32_t ssrc);
// A one-line account of what an RTCP datagram from a source told us.
std::string describeArrival(const SourceReport &source);

}  // namespace qeltool
