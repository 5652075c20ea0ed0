// Every way a user can get the tool wrong ends in one clear line on stderr
// and the exit status of its kind of failure, never in a crash or a hang.
#include <map>

#include "tool_process.h"

namespace tooltest {
namespace {

// Runs the tool once for each row of four tables and checks that it exits with the row's status
// and prints a single line on stderr holding the row's message. The tables share one test body,
// which sets up a scratch directory, a free port and a busy one. Rows are built before those
// exist, so they name them by placeholders, and substitute fills these in at run time, in the
// arguments and in the expected message alike.
struct ErrorCase {
    const char *name;
    std::vector<std::string> args;  // {PORT}: a free port, {BUSY}: a port in use, {DIR}: a scratch directory
    const char *message;            // part of the line on stderr
    int status;                     // 2 usage, 3 file, 4 network, 5 peer
};

constexpr int kUsage = 2, kFile = 3, kNetwork = 4, kPeer = 5;

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ErrorCase; without it a failure would show the parameter as raw bytes.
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
    // The stream is a temporary, closed at the end of this statement, so the text is in the file
    // before the tool opens it.
    std::ofstream(dir / "notes.txt") << "this is not a sound file\n";
    const uint16_t free = freePorts(4);
    // With free at 40000 this socket holds 40002. {PORT} is then 40000 with 40001 left for RTCP,
    // {BUSY} is 40002, and {BELOW_BUSY} is 40001, whose RTCP port is the one taken. The socket
    // must live until the tool has ended.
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
    EXPECT_EQ(outcome.status, c.status) << describe(outcome);
    const std::vector<std::string> errorLines = lines(outcome.err);
    // This has to be an ASSERT: the checks below read errorLines[0], which does not exist when the
    // tool printed nothing.
    ASSERT_EQ(errorLines.size(), 1u) << describe(outcome);
    // rfind with position 0 can match at the very start alone, so this tests for a prefix.
    EXPECT_EQ(errorLines[0].rfind("qelrtp: ", 0), 0u) << errorLines[0];
    EXPECT_NE(errorLines[0].find(substitute(c.message, values)), std::string::npos) << errorLines[0];
}

// Several rows sit just past a limit: a CNAME of 256 bytes where RTCP's length octet ends at 255,
// and an SSRC of 0x100000000, one more than 32 bits hold. The row with --pt 101 gives no
// --dtmf-pt, so it relies on events having 101 by default. The function at the end turns the row's
// name into the test's name, so names must be unique within a table and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Arguments, ToolErrors,
    ::testing::Values(
        ErrorCase{"NoSubcommand", {}, "subcommand", kUsage},
        ErrorCase{"UnknownSubcommand", {"play"}, "play", kUsage},
        ErrorCase{"SendWithoutDestination", {"send"}, "destination", kUsage},
        ErrorCase{"DestinationWithoutPort", {"send", "127.0.0.1"}, "HOST:PORT", kUsage},
        ErrorCase{"PortOutOfRange", {"send", "127.0.0.1:70000"}, "port", kUsage},
        ErrorCase{"SendPortWithoutRoomForRtcp", {"send", "127.0.0.1:65535"}, "65535", kUsage},
        ErrorCase{"MalformedAddress", {"send", "999.1.1.1:{PORT}"}, "invalid host", kUsage},
        ErrorCase{"Ipv6DestinationWithoutBrackets", {"send", "::1:{PORT}"}, "in brackets", kUsage},
        ErrorCase{"Ipv6DestinationFromAnIpv4Address", {"send", "[::1]:{PORT}", "--bind", "127.0.0.1"}, "is IPv6", kUsage},
        ErrorCase{"LocalPortGivenTwiceDisagreeing",
                  {"send", "127.0.0.1:{PORT}", "--bind", "127.0.0.1:{BUSY}", "--local-port", "{PORT}"},
                  "disagree",
                  kUsage},
        ErrorCase{"HostWithBadCharacters", {"send", "no host!:{PORT}"}, "invalid host", kUsage},
        ErrorCase{"UnknownCodec", {"send", "127.0.0.1:{PORT}", "--codec", "opus"}, "codec", kUsage},
        ErrorCase{"NotADtmfDigit", {"send", "127.0.0.1:{PORT}", "--dtmf", "12x"}, "DTMF digit 'x'", kUsage},
        ErrorCase{"CnameTooLong", {"send", "127.0.0.1:{PORT}", "--cname", std::string(256, 'c')}, "CNAME", kUsage},
        ErrorCase{"PacketTimeTooLong", {"send", "127.0.0.1:{PORT}", "--ptime", "80"}, "ptime", kUsage},
        ErrorCase{"AudioOnTheEventsPayloadType", {"send", "127.0.0.1:{PORT}", "--pt", "101"}, "--dtmf-pt", kUsage},
        ErrorCase{"SsrcTooLarge", {"send", "127.0.0.1:{PORT}", "--ssrc", "0x100000000"}, "SSRC", kUsage},
        ErrorCase{"RecvPortNotANumber", {"recv", "five"}, "port", kUsage},
        ErrorCase{"RecvPortWithoutRoomForRtcp", {"recv", "65535"}, "65535", kUsage},
        ErrorCase{"RecvWithoutAPort", {"recv", "--bind", "[::1]"}, "needs the RTP port", kUsage},
        ErrorCase{"RecvBindPortWithoutRoomForRtcp", {"recv", "--bind", "[::1]:65535"}, "65535", kUsage},
        ErrorCase{"OnlyFromWithoutAPort", {"recv", "{PORT}", "--only-from", "127.0.0.2"}, "HOST:PORT", kUsage},
        ErrorCase{"OnlyFromOfTheOtherFamily",
                  {"recv", "{PORT}", "--bind", "127.0.0.1", "--only-from", "[::1]:{PORT}"},
                  "is IPv6",
                  kUsage},
        ErrorCase{"LatchWithOnlyFrom", {"recv", "{PORT}", "--latch", "--only-from", "127.0.0.2:{PORT}"}, "excludes",
                  kUsage},
        ErrorCase{"LatchWithPeer", {"recv", "{PORT}", "--latch", "--peer", "127.0.0.2:{PORT}"}, "excludes", kUsage},
        ErrorCase{"NegativeDuration", {"recv", "{PORT}", "--duration", "-1"}, "duration", kUsage},
        ErrorCase{"BadBindAddress", {"recv", "{PORT}", "--bind", "300.0.0.1"}, "invalid address", kUsage},
        ErrorCase{"GroupNotMulticast", {"recv", "{PORT}", "--group", "10.1.2.3"}, "invalid group", kUsage}),
    [](const ::testing::TestParamInfo<ErrorCase> &param) { return std::string(param.param.name); });

// {DIR} is the scratch directory, where notes.txt is a readable file that holds no sound. Nothing
// creates no/such beneath it, so the output rows fail on the missing directory.
INSTANTIATE_TEST_SUITE_P(
    Files, ToolErrors,
    ::testing::Values(
        ErrorCase{"MissingInput", {"send", "127.0.0.1:{PORT}", "{DIR}/missing.wav"}, "cannot read", kFile},
        ErrorCase{"InputNotSound", {"send", "127.0.0.1:{PORT}", "{DIR}/notes.txt"}, "cannot read", kFile},
        ErrorCase{"InputIsADirectory", {"send", "127.0.0.1:{PORT}", "{DIR}"}, "cannot read", kFile},
        ErrorCase{"OutputInMissingDirectory",
                  {"recv", "{PORT}", "--bind", "127.0.0.1", "--out", "{DIR}/no/such/out.wav"},
                  "cannot write",
                  kFile},
        ErrorCase{"SdpInMissingDirectory",
                  {"send", "127.0.0.1:{PORT}", "--bind", "127.0.0.1", "--sdp", "{DIR}/no/such/stream.sdp"},
                  "cannot write",
                  kFile}),
    [](const ::testing::TestParamInfo<ErrorCase> &param) { return std::string(param.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Network, ToolErrors,
    ::testing::Values(
        ErrorCase{"RecvRtpPortInUse", {"recv", "{BUSY}", "--bind", "127.0.0.1"}, "RTP port {BUSY}", kNetwork},
        ErrorCase{"RecvRtcpPortInUse", {"recv", "{BELOW_BUSY}", "--bind", "127.0.0.1"}, "RTCP port {BUSY}", kNetwork},
        ErrorCase{"SendLocalPortInUse",
                  {"send", "127.0.0.1:{PORT}", "--bind", "127.0.0.1", "--local-port", "{BUSY}"},
                  "in use",
                  kNetwork},
        ErrorCase{"BindToAnAddressNotHere", {"recv", "{PORT}", "--bind", "192.0.2.7"}, "cannot open", kNetwork},
        ErrorCase{"BindToAnIpv6AddressNotHere", {"recv", "--bind", "[2001:db8::7]:{PORT}"}, "cannot open", kNetwork}),
    [](const ::testing::TestParamInfo<ErrorCase> &param) { return std::string(param.param.name); });

// These failures concern the destination, so they end in the peer status. The unknown name is
// under .invalid, which is reserved and does not resolve.
INSTANTIATE_TEST_SUITE_P(
    Peer, ToolErrors,
    ::testing::Values(
        // From a socket bound to loopback no other host can be reached: the
        // first send fails, and nothing leaves the machine.
        ErrorCase{"UnreachableHost",
                  {"send", "192.0.2.1:{PORT}", "--bind", "127.0.0.1"},
                  "cannot send to 192.0.2.1",
                  kPeer},
        ErrorCase{"UnknownHostName", {"send", "no-such-host.invalid:{PORT}"}, "cannot resolve", kPeer}),
    [](const ::testing::TestParamInfo<ErrorCase> &param) { return std::string(param.param.name); });

}  // namespace
}  // namespace tooltest
