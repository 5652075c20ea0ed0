// recv with a source policy on the loopback: --only-from takes the one
// sender it names and --latch the first stream it hears, from 127.0.0.2;
// strangers sending to the same port, from 127.0.0.9 or from another port
// of the sender's host, are refused and counted, and their audio is not
// heard. Latched, the receiver reports to the sender it latched on.
#include <nlohmann/json.hpp>

#include <map>

#include "tool_output.h"
#include "tool_process.h"

namespace tooltest {
namespace {

using nlohmann::json;

constexpr const char *kSenderSsrc = "0x0000a11e";

struct PolicyCase {
    const char *name;
    std::vector<std::string> policy;  // {SENDER}: the sender's RTP address
    bool reportsToSender;             // the receiver's reports reach the sender within its run
};

void PrintTo(const PolicyCase &c, std::ostream *os) { *os << c.name; }

class SourcePolicy : public ::testing::TestWithParam<PolicyCase> {};

TEST_P(SourcePolicy, TakesTheOneSenderAndRefusesStrangers) {
    QELRTP_REQUIRE_TOOL();
    const PolicyCase &c = GetParam();
    ScratchDir dir;
    const uint16_t ports = freePorts(4);
    const std::string sender = "127.0.0.2:" + std::to_string(ports + 2);
    std::vector<std::string> recvArgs = {QELRTP_TOOL, "recv", "--bind", "127.0.0.1:" + std::to_string(ports),
                                         "--json", "--duration", "30", "--out", (dir / "out.wav").string()};
    for (const std::string &arg : c.policy) recvArgs.push_back(arg == "{SENDER}" ? sender : arg);
    Process receiver(recvArgs, dir.path(), "recv", 40);
    ASSERT_TRUE(receiver.waitForOutput("\"listening\"", std::chrono::seconds(5))) << receiver.outSoFar();

    // 6.5 s: past the receiver's first report period.
    const std::string destination = "127.0.0.1:" + std::to_string(ports);
    Process wanted({QELRTP_TOOL, "send", destination, "--bind", sender, "--ssrc", kSenderSsrc, "--duration", "6.5",
                    "--json"},
                   dir.path(), "wanted", 20);
    // The strangers start once the receiver has heard the sender, so that a latch is on it.
    ASSERT_TRUE(receiver.waitForOutput(std::string("\"ssrc\":\"") + kSenderSsrc + "\"", std::chrono::seconds(10)))
        << receiver.outSoFar();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Process stranger({QELRTP_TOOL, "send", destination, "--bind", "127.0.0.9", "--duration", "2", "--json"},
                     dir.path(), "stranger", 15);
    Process neighbour({QELRTP_TOOL, "send", destination, "--bind", "127.0.0.2", "--duration", "2", "--json"},
                      dir.path(), "neighbour", 15);
    const Outcome strangerSent = stranger.wait();
    const Outcome neighbourSent = neighbour.wait();
    const Outcome wantedSent = wanted.wait();
    ASSERT_EQ(strangerSent.status, 0) << describe(strangerSent);
    ASSERT_EQ(neighbourSent.status, 0) << describe(neighbourSent);
    ASSERT_EQ(wantedSent.status, 0) << describe(wantedSent);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    receiver.interrupt();
    const Outcome received = receiver.wait();
    ASSERT_EQ(received.status, 0) << describe(received);

    // Only the sender was heard, whole, from its address.
    const json summary = lastOfType(received.out, "summary");
    ASSERT_EQ(summary["sources"].size(), 1u) << received.out;
    const json &heard = summary["sources"][0];
    EXPECT_EQ(heard["ssrc"], kSenderSsrc);
    EXPECT_EQ(heard["rtpAddress"], sender);
    EXPECT_EQ(heard["received"], lastOfType(wantedSent.out, "report")["packetsSent"]);
    // Every datagram of the strangers was refused and counted.
    const uint64_t strangersSent = lastOfType(strangerSent.out, "report")["packetsSent"].get<uint64_t>() +
                                   lastOfType(neighbourSent.out, "report")["packetsSent"].get<uint64_t>();
    EXPECT_EQ(summary["refused"], strangersSent) << received.out;
    // One file, of the sender's audio alone: no other source renamed it.
    EXPECT_TRUE(fs::exists(dir / "out.wav")) << received.out;

    if (c.reportsToSender) {
        // The receiver reported to the sender, from its own RTCP port.
        const json report = lastReportWithSources(wantedSent.out);
        ASSERT_FALSE(report.is_null()) << wantedSent.out;
        EXPECT_EQ(report["sources"][0]["rtcpAddress"], "127.0.0.1:" + std::to_string(ports + 1));
        EXPECT_FALSE(report["sources"][0]["reportFromSource"].is_null()) << wantedSent.out;
    }
    EXPECT_TRUE(lastOfType(strangerSent.out, "report")["sources"].empty()) << "a stranger got our reports";
}

INSTANTIATE_TEST_SUITE_P(Policies, SourcePolicy,
                         ::testing::Values(PolicyCase{"OnlyFrom", {"--only-from", "{SENDER}"}, false},
                                           PolicyCase{"Latch", {"--latch"}, true}),
                         [](const ::testing::TestParamInfo<PolicyCase> &param) { return std::string(param.param.name); });

}  // namespace
}  // namespace tooltest
