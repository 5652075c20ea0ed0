// `send` says what it does, and does what it says: the ports, the SSRC, the
// payload type and the packet time it announces are the ones on the wire.
#include <nlohmann/json.hpp>

#include "tool_process.h"

namespace tooltest {
namespace {

using nlohmann::json;

// Runs the sender once for each case against a plain UDP socket and compares three accounts of the
// stream: the options given, the JSON object of type "sending", and the headers of the first five
// packets. The socket is bound before the sender starts, so early packets queue up. The
// announcement is read only after the sender has exited, when its output is complete.
struct WireCase {
    const char *name;
    std::vector<std::string> options;
    int payloadType;
    uint32_t timestampStep;  // per packet: 8 per ms
    size_t payloadBytes;
    const char *ssrc;  // "": any
};

// GoogleTest prints the parameter through this in its messages, so a failure shows the case by
// name.
void PrintTo(const WireCase &c, std::ostream *os) { *os << c.name; }

class SendAnnouncement : public ::testing::TestWithParam<WireCase> {};

// Reads a big-endian field: 12 34 ab cd gives 0x1234abcd. Widening before the shift keeps a first
// byte of 0x80 or more from overflowing int.
uint32_t word(const uint8_t *bytes) {
    return uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | bytes[3];
}

TEST_P(SendAnnouncement, PortsSsrcPayloadTypeAndPacketTimeAreThoseOnTheWire) {
    QELRTP_REQUIRE_TOOL();
    const WireCase &c = GetParam();
    ScratchDir dir;
    BoundSocket listener(0);
    ASSERT_TRUE(listener.ok());
    // Two ports, because RTCP is expected on the one after the RTP port.
    const uint16_t local = freePorts(2);
    std::vector<std::string> argv = {QELRTP_TOOL, "send", "127.0.0.1:" + std::to_string(listener.port()), "--bind",
                                     "127.0.0.1", "--local-port", std::to_string(local), "--duration", "1", "--json"};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    Process sender(argv, dir.path(), "send", 15);

    timeval limit{5, 0};
    // A sender that sends nothing then fails the test after 5 s instead of blocking it.
    setsockopt(listener.fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::vector<std::vector<uint8_t>> packets;
    uint16_t sourcePort = 0;
    // Even at 60 ms a packet, 1 s holds more than five.
    for (int i = 0; i < 5; i++) {
        std::vector<uint8_t> packet(1500);
        sockaddr_in from{};
        socklen_t size = sizeof from;
        const ssize_t got = recvfrom(listener.fd(), packet.data(), packet.size(), 0,
                                     reinterpret_cast<sockaddr *>(&from), &size);
        ASSERT_GT(got, 12) << "packet " << i;
        packet.resize(static_cast<size_t>(got));
        packets.push_back(packet);
        sourcePort = ntohs(from.sin_port);
    }
    const Outcome sent = sender.wait();
    ASSERT_EQ(sent.status, 0) << describe(sent);

    json announced;
    for (const std::string &line : lines(sent.out)) {
        const json object = json::parse(line);
        if (object["type"] == "sending") announced = object;
    }
    ASSERT_FALSE(announced.is_null()) << sent.out;
    EXPECT_EQ(announced["rtpPort"], local);
    EXPECT_EQ(announced["rtpPort"], sourcePort);
    EXPECT_EQ(announced["rtcpPort"], local + 1);
    EXPECT_EQ(announced["payloadType"], c.payloadType);

    char wireSsrc[16];
    // The SSRC is in bytes 8 to 11 of the header; the text is padded to eight digits, as in the
    // announcement.
    std::snprintf(wireSsrc, sizeof wireSsrc, "0x%08x", word(&packets[0][8]));
    EXPECT_EQ(announced["ssrc"], wireSsrc);
    if (*c.ssrc != '\0') {
        EXPECT_EQ(announced["ssrc"], c.ssrc);
    }
    for (size_t i = 0; i < packets.size(); i++) {
        SCOPED_TRACE("packet " + std::to_string(i));
        // The top bit of this byte is the marker, not part of the payload type.
        EXPECT_EQ(packets[i][1] & 0x7F, c.payloadType);
        EXPECT_EQ(packets[i].size() - 12, c.payloadBytes);
        if (i > 0) {
            // Unsigned subtraction stays right when the timestamp wraps: from 0xffffffa0 to 0x40
            // is still 160.
            EXPECT_EQ(word(&packets[i][4]) - word(&packets[i - 1][4]), c.timestampStep);
        }
    }
}

// G.722 samples at 16 kHz, but its RTP clock runs at 8 kHz and it makes 8 bytes per ms, so 60 ms
// gives 480 for both the step and the size.
INSTANTIATE_TEST_SUITE_P(
    Options, SendAnnouncement,
    ::testing::Values(WireCase{"Defaults", {}, 0, 160, 160, ""},
                      WireCase{"DynamicTypeTenMsAndAFixedSsrc",
                               {"--pt", "96", "--ptime", "10", "--ssrc", "0x1234abcd"}, 96, 80, 80, "0x1234abcd"},
                      WireCase{"G722InSixtyMs", {"--codec", "g722", "--ptime", "60"}, 9, 480, 480, ""},
                      WireCase{"PcmaWithADecimalSsrc", {"--codec", "pcma", "--ssrc", "7"}, 8, 160, 160, "0x00000007"}),
    [](const ::testing::TestParamInfo<WireCase> &param) { return std::string(param.param.name); });

}  // namespace
}  // namespace tooltest
