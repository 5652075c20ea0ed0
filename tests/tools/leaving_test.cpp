// Each end of a call says BYE when it ends: a receiver that stops before
// the sender is seen to leave in the sender's own report.
#include <nlohmann/json.hpp>

#include "tool_process.h"

namespace tooltest {
namespace {

using nlohmann::json;

json lastReport(const std::string &out) {
    json last;
    for (const std::string &line : lines(out)) {
        const json object = json::parse(line);
        if (object["type"] == "report") last = object;
    }
    return last;
}

TEST(Leaving, ARecvThatEndsFirstIsSeenToLeaveByTheSender) {
    QELRTP_REQUIRE_TOOL();
    ScratchDir dir;
    const uint16_t ports = freePorts(4);
    const std::string media = std::to_string(ports);
    const std::string senderRtcp = "127.0.0.1:" + std::to_string(ports + 3);
    // The receiver reports to the sender's RTCP port from the start, so its
    // first RR (5 s in) comes before it ends and says BYE.
    Process receiver({QELRTP_TOOL, "recv", media, "--bind", "127.0.0.1", "--json", "--duration", "6.5", "--peer",
                      senderRtcp, "--cname", "bob@test"},
                     dir.path(), "recv", 20);
    ASSERT_TRUE(receiver.waitForOutput("\"listening\"", std::chrono::seconds(5))) << receiver.outSoFar();
    const Outcome sent = run({QELRTP_TOOL, "send", "127.0.0.1:" + media, "--bind", "127.0.0.1", "--local-port",
                              std::to_string(ports + 2), "--duration", "8", "--json"},
                             dir.path(), "send", 20);
    ASSERT_EQ(sent.status, 0) << describe(sent);
    const Outcome received = receiver.wait();
    ASSERT_EQ(received.status, 0) << describe(received);

    const json report = lastReport(sent.out);
    ASSERT_EQ(report["sources"].size(), 1u) << sent.out;
    const json &peer = report["sources"][0];
    EXPECT_EQ(peer["cname"], "bob@test");
    EXPECT_TRUE(peer["left"].get<bool>()) << "the receiver's BYE did not reach the sender\n" << sent.out;
}

}  // namespace
}  // namespace tooltest
