// Every way a user can get the tool wrong ends in one clear line on stderr
// and a nonzero exit status, never in a crash or a hang.
#include <map>

#include "tool_process.h"

namespace tooltest {
namespace {

struct ErrorCase {
    const char *name;
    std::vector<std::string> args;  // {PORT}: a free port, {BUSY}: a port in use, {DIR}: a scratch directory
    const char *message;            // part of the line on stderr
};

void PrintTo(const ErrorCase &c, std::ostream *os) { *os << c.name; }

class ToolErrors : public ::testing::TestWithParam<ErrorCase> {};

std::string substitute(std::string arg, const std::map<std::string, std::string> &values) {
    for (const auto &[key, value] : values) {
        for (size_t at = arg.find(key); at != std::string::npos; at = arg.find(key)) arg.replace(at, key.size(), value);
    }
    return arg;
}

TEST_P(ToolErrors, GiveOneLineOnStderrAndFail) {
    QELRTP_REQUIRE_TOOL();
    const ErrorCase &c = GetParam();
    ScratchDir dir;
    std::ofstream(dir / "notes.txt") << "this is not a sound file\n";
    const uint16_t free = freePorts(4);
    BoundSocket busy(static_cast<uint16_t>(free + 2));  // holds free + 2, so free + 1 has its next port taken
    ASSERT_TRUE(busy.ok());
    const std::map<std::string, std::string> values = {{"{PORT}", std::to_string(free)},
                                                       {"{BUSY}", std::to_string(busy.port())},
                                                       {"{BELOW_BUSY}", std::to_string(busy.port() - 1)},
                                                       {"{DIR}", dir.path().string()}};
    std::vector<std::string> argv = {QELRTP_TOOL};
    for (const std::string &arg : c.args) argv.push_back(substitute(arg, values));

    const Outcome outcome = run(argv, dir.path(), "tool", 10);
    EXPECT_TRUE(outcome.exited) << "crashed or hung: " << describe(outcome);
    EXPECT_NE(outcome.status, 0) << describe(outcome);
    const std::vector<std::string> errorLines = lines(outcome.err);
    ASSERT_EQ(errorLines.size(), 1u) << describe(outcome);
    EXPECT_EQ(errorLines[0].rfind("qelrtp: ", 0), 0u) << errorLines[0];
    EXPECT_NE(errorLines[0].find(substitute(c.message, values)), std::string::npos) << errorLines[0];
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, ToolErrors,
    ::testing::Values(
        ErrorCase{"NoSubcommand", {}, "subcommand"},
        ErrorCase{"UnknownSubcommand", {"play"}, "play"},
        ErrorCase{"SendWithoutDestination", {"send"}, "destination"},
        ErrorCase{"DestinationWithoutPort", {"send", "127.0.0.1"}, "HOST:PORT"},
        ErrorCase{"PortOutOfRange", {"send", "127.0.0.1:70000"}, "port"},
        ErrorCase{"MalformedAddress", {"send", "999.1.1.1:{PORT}"}, "invalid host"},
        ErrorCase{"HostWithBadCharacters", {"send", "no host!:{PORT}"}, "invalid host"},
        ErrorCase{"UnknownCodec", {"send", "127.0.0.1:{PORT}", "--codec", "opus"}, "codec"},
        ErrorCase{"NotADtmfDigit", {"send", "127.0.0.1:{PORT}", "--dtmf", "12x"}, "DTMF digit 'x'"},
        ErrorCase{"CnameTooLong", {"send", "127.0.0.1:{PORT}", "--cname", std::string(256, 'c')}, "CNAME"},
        ErrorCase{"RecvPortNotANumber", {"recv", "five"}, "port"},
        ErrorCase{"RecvPortWithoutRoomForRtcp", {"recv", "65535"}, "65535"},
        ErrorCase{"NegativeDuration", {"recv", "{PORT}", "--duration", "-1"}, "duration"},
        ErrorCase{"BadBindAddress", {"recv", "{PORT}", "--bind", "300.0.0.1"}, "invalid address"}),
    [](const ::testing::TestParamInfo<ErrorCase> &param) { return std::string(param.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Files, ToolErrors,
    ::testing::Values(
        ErrorCase{"MissingInput", {"send", "127.0.0.1:{PORT}", "{DIR}/missing.wav"}, "cannot read"},
        ErrorCase{"InputNotSound", {"send", "127.0.0.1:{PORT}", "{DIR}/notes.txt"}, "cannot read"},
        ErrorCase{"InputIsADirectory", {"send", "127.0.0.1:{PORT}", "{DIR}"}, "cannot read"},
        ErrorCase{"OutputInMissingDirectory",
                  {"recv", "{PORT}", "--bind", "127.0.0.1", "--out", "{DIR}/no/such/out.wav"},
                  "cannot write"}),
    [](const ::testing::TestParamInfo<ErrorCase> &param) { return std::string(param.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Network, ToolErrors,
    ::testing::Values(
        ErrorCase{"RecvRtpPortInUse", {"recv", "{BUSY}", "--bind", "127.0.0.1"}, "RTP port {BUSY}"},
        ErrorCase{"RecvRtcpPortInUse", {"recv", "{BELOW_BUSY}", "--bind", "127.0.0.1"}, "RTCP port {BUSY}"},
        ErrorCase{"SendLocalPortInUse",
                  {"send", "127.0.0.1:{PORT}", "--bind", "127.0.0.1", "--local-port", "{BUSY}"},
                  "in use"},
        // From a socket bound to loopback no other host can be reached: the
        // first send fails, and nothing leaves the machine.
        ErrorCase{"UnreachableHost", {"send", "192.0.2.1:{PORT}", "--bind", "127.0.0.1"}, "cannot send to 192.0.2.1"}),
    [](const ::testing::TestParamInfo<ErrorCase> &param) { return std::string(param.param.name); });

}  // namespace
}  // namespace tooltest
