// The tool against an independent stack, over IPv4 and over IPv6:
// GStreamer's rtpbin receives what qelrtp send streams and reports back, and
// streams to qelrtp recv, which decodes it and answers its reports at the
// address they come from. Each side's statistics of the other are read from
// its own output.
#include <nlohmann/json.hpp>

#include <algorithm>

#include "tool_output.h"
#include "tool_process.h"

namespace tooltest {
namespace {

using nlohmann::json;

bool gstreamerPresent() { return std::system("gst-inspect-1.0 rtpbin > /dev/null 2>&1") == 0; }

struct Loopback {
    const char *name;
    const char *host;  // as GStreamer and --bind take it
    const char *shown; // as HOST:PORT is written, brackets for IPv6
};

void PrintTo(const Loopback &loopback, std::ostream *os) { *os << loopback.name; }

class GStreamerInterop : public ::testing::TestWithParam<Loopback> {
protected:
    void SetUp() override {
        QELRTP_REQUIRE_TOOL();
        if (!gstreamerPresent()) GTEST_SKIP() << "gst-launch-1.0 with rtpbin is not installed";
        ports_ = freePorts(5);
    }
    std::string port(int offset) const { return std::to_string(ports_ + offset); }
    std::string host() const { return GetParam().host; }
    // "127.0.0.1:P" or "[::1]:P".
    std::string at(int offset) const { return std::string(GetParam().shown) + ":" + port(offset); }

    ScratchDir dir_;
    uint16_t ports_ = 0;
};

// rtpbin receives PCMU on ports_ and ports_ + 1, decodes it into a WAV file
// and sends its receiver reports to our sender's RTCP port, ports_ + 3.
TEST_P(GStreamerInterop, RtpbinDecodesOurStreamAndReportsBack) {
    const double seconds = 11.5;  // two of our sender reports, and GStreamer's answers
    const Audio input = makeSignal(8000, 1, seconds);
    writeWav(dir_ / "in.wav", input);

    Process gstreamer({"gst-launch-1.0", "-e", "rtpbin", "name=rb",
                       "sdes=application/x-rtp-source-sdes,cname=(string)\"gstrx@" + host() + "\"", "udpsrc",
                       "address=" + host(), "port=" + port(0),
                       "caps=application/x-rtp,media=audio,clock-rate=8000,encoding-name=PCMU,payload=0", "!",
                       "rb.recv_rtp_sink_0", "udpsrc", "address=" + host(), "port=" + port(1), "!",
                       "rb.recv_rtcp_sink_0", "rb.", "!", "rtppcmudepay", "!", "mulawdec", "!", "wavenc", "!",
                       "filesink", "location=" + (dir_ / "gst.wav").string(), "rb.send_rtcp_src_0", "!", "udpsink",
                       "host=" + host(), "port=" + port(3), "sync=false", "async=false"},
                      dir_.path(), "gst", 30);
    ASSERT_TRUE(gstreamer.waitForOutput("PLAYING", std::chrono::seconds(10))) << gstreamer.outSoFar();

    const Outcome sent = run({QELRTP_TOOL, "send", at(0), (dir_ / "in.wav").string(), "--bind", host(),
                              "--local-port", port(2), "--cname", "alice@test", "--json"},
                             dir_.path(), "send", 25);
    ASSERT_EQ(sent.status, 0) << describe(sent);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    gstreamer.interrupt();  // end of stream: wavenc completes the file
    const Outcome gst = gstreamer.wait();
    ASSERT_EQ(gst.status, 0) << describe(gst);

    EXPECT_EQ(lastOfType(sent.out, "sending")["local"], at(2)) << sent.out;
    // GStreamer's reports reached us: its CNAME and address, no loss, and a round trip.
    const json report = lastReportWithSources(sent.out);
    ASSERT_FALSE(report.is_null()) << sent.out;
    const json &peer = report["sources"][0];
    EXPECT_EQ(peer["cname"], "gstrx@" + host());
    EXPECT_EQ(peer["rtcpAddress"].get<std::string>().rfind(std::string(GetParam().shown) + ":", 0), 0u) << peer;
    ASSERT_FALSE(peer["reportFromSource"].is_null()) << sent.out;
    // GStreamer counts a lossless stream as -1 lost (one below RFC 3550).
    EXPECT_LE(std::abs(peer["reportFromSource"]["cumulativeLost"].get<int>()), 1);
    ASSERT_FALSE(peer["rttMs"].is_null()) << "no report carried our last SR";
    EXPECT_LT(peer["rttMs"].get<double>(), 2.0) << "our SRs carry the time they leave: a loopback's round trip";

    // GStreamer's decoding of our stream is the input within G.711 quantisation.
    const Audio decoded = readWav(dir_ / "gst.wav");
    ASSERT_EQ(decoded.rate, 8000);
    ASSERT_GE(decoded.samples.size() + 160, input.samples.size());
    EXPECT_EQ(samplesBeyondG711(input, decoded), 0u);
}

// rtpbin streams a 440 Hz tone as PCMU from ports_ + 2, with its reports
// sent from ports_ + 4 and read on ports_ + 3; qelrtp recv decodes it and
// sends its receiver reports to ports_ + 3. The two RTCP ports differ
// because GStreamer's sending and reading sockets on one port would share
// what arrives there by a hash of the ports: a report would reach rtpbin
// in some runs only. That recv answers at the address the sender's reports
// come from when it is given no --peer is shown on the wire
// (ipv6_wire_test) and between two tools (srtp_test).
TEST_P(GStreamerInterop, RecvDecodesRtpbinAndAnswersItsReports) {
    Process receiver({QELRTP_TOOL, "recv", "--bind", at(0), "--peer", at(3), "--json", "--duration", "30", "--out",
                      (dir_ / "out.wav").string()},
                     dir_.path(), "recv", 40);
    ASSERT_TRUE(receiver.waitForOutput("\"listening\"", std::chrono::seconds(5))) << receiver.outSoFar();

    const Outcome gst = run(
        {"gst-launch-1.0", "-v", "-e", "rtpbin", "name=rb",
         "sdes=application/x-rtp-source-sdes,cname=(string)\"gsttx@" + host() + "\"", "audiotestsrc", "is-live=true",
         "num-buffers=500", "samplesperbuffer=160", "!", "audio/x-raw,rate=8000,channels=1", "!", "mulawenc", "!",
         "rtppcmupay", "pt=0", "ssrc=305419896", "!", "rb.send_rtp_sink_0", "rb.send_rtp_src_0", "!", "udpsink",
         "host=" + host(), "port=" + port(0), "bind-address=" + host(), "bind-port=" + port(2),
         "rb.send_rtcp_src_0", "!", "udpsink", "host=" + host(), "port=" + port(1), "bind-address=" + host(),
         "bind-port=" + port(4), "sync=false", "async=false", "udpsrc", "address=" + host(), "port=" + port(3), "!",
         "rb.recv_rtcp_sink_0"},
        dir_.path(), "gst", 25);
    ASSERT_EQ(gst.status, 0) << describe(gst);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    receiver.interrupt();
    const Outcome received = receiver.wait();
    ASSERT_EQ(received.status, 0) << describe(received);

    EXPECT_EQ(lastOfType(received.out, "listening")["local"], at(0)) << received.out;
    const json report = lastReportWithSources(received.out);
    ASSERT_FALSE(report.is_null()) << received.out;
    const json &sender = report["sources"][0];
    EXPECT_EQ(sender["ssrc"], "0x12345678");
    EXPECT_EQ(sender["cname"], "gsttx@" + host());
    EXPECT_EQ(sender["packetsReceived"], 500);
    EXPECT_EQ(sender["rtpAddress"], at(2));
    EXPECT_EQ(sender["rtcpAddress"], at(4));
    EXPECT_TRUE(sender["left"].get<bool>()) << "GStreamer's BYE was not seen";
    ASSERT_FALSE(sender["reportToSource"].is_null()) << received.out;
    EXPECT_EQ(sender["reportToSource"]["cumulativeLost"], 0);
    EXPECT_EQ(lastOfType(received.out, "summary")["sources"][0]["rtpAddress"], at(2));

    // Our receiver reports reached GStreamer: its session statistics show a
    // report block about its stream.
    std::string stats = gst.out;
    stats.erase(std::remove(stats.begin(), stats.end(), '\\'), stats.end());
    EXPECT_NE(stats.find("rb-packetslost=(int)0"), std::string::npos) << "GStreamer saw no report from us";

    // The decoded tone: 440 Hz, so 880 zero crossings a second, over the 10 s sent.
    const Audio decoded = readWav(dir_ / "out.wav");
    ASSERT_EQ(decoded.rate, 8000);
    ASSERT_EQ(decoded.samples.size(), 500u * 160u);
    EXPECT_NEAR(static_cast<double>(zeroCrossings(decoded.samples)), 8800.0, 50.0);
}

INSTANTIATE_TEST_SUITE_P(Loopbacks, GStreamerInterop,
                         ::testing::Values(Loopback{"Ipv4", "127.0.0.1", "127.0.0.1"}, Loopback{"Ipv6", "::1", "[::1]"}),
                         [](const ::testing::TestParamInfo<Loopback> &param) { return std::string(param.param.name); });

}  // namespace
}  // namespace tooltest
