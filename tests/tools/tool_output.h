// Reading the tool's --json output in tests: the objects it printed and
// what a protected receiver shows of a peer it heard.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "tool_process.h"

namespace tooltest {

// The last object of the type in out, one JSON object per line; null when there is none.
inline nlohmann::json lastOfType(const std::string &out, const std::string &type) {
    nlohmann::json last;
    for (const std::string &line : lines(out)) {
        const nlohmann::json object = nlohmann::json::parse(line);
        if (object["type"] == type) last = object;
    }
    return last;
}

// The last "report" object in out that lists a source; null when there is none.
inline nlohmann::json lastReportWithSources(const std::string &out) {
    nlohmann::json last;
    for (const std::string &line : lines(out)) {
        const nlohmann::json object = nlohmann::json::parse(line);
        if (object["type"] == "report" && !object["sources"].empty()) last = object;
    }
    return last;
}

// The "srtp" figures of a protected session that refused nothing.
inline nlohmann::json nothingRefused() { return {{"authenticationFailures", 0}, {"replays", 0}}; }

// recv's output shows one sender, 0x12345678, heard whole with nothing
// refused, its SRTCP sender report (its CNAME) and its BYE.
inline void expectProtectedSenderHeard(const std::string &recvOut, const std::string &cname, int packets) {
    const nlohmann::json summary = lastOfType(recvOut, "summary");
    EXPECT_EQ(summary["srtp"], nothingRefused()) << summary;
    const nlohmann::json report = lastOfType(recvOut, "report");
    ASSERT_EQ(report["sources"].size(), 1u) << recvOut;
    const nlohmann::json &sender = report["sources"][0];
    EXPECT_EQ(sender["ssrc"], "0x12345678");
    EXPECT_EQ(sender["packetsReceived"], packets);
    EXPECT_EQ(sender["cname"], cname) << "no SRTCP sender report came through";
    EXPECT_FALSE(sender["senderPackets"].is_null()) << recvOut;
    EXPECT_TRUE(sender["left"].get<bool>()) << "the sender's BYE was not seen";
}

}  // namespace tooltest
