// The tool against an independent stack: GStreamer's rtpbin receives what
// qelrtp send streams and reports back, and streams to qelrtp recv, which
// decodes it and reports back. Each side's statistics of the other are read
// from its own output.
#include <nlohmann/json.hpp>

#include <algorithm>

#include "tool_process.h"

namespace tooltest {
namespace {

using nlohmann::json;

bool gstreamerPresent() { return std::system("gst-inspect-1.0 rtpbin > /dev/null 2>&1") == 0; }

json lastReportWithSources(const std::string &out) {
    json last;
    for (const std::string &line : lines(out)) {
        const json object = json::parse(line);
        if (object["type"] == "report" && !object["sources"].empty()) last = object;
    }
    return last;
}

class GStreamerInterop : public ::testing::Test {
protected:
    void SetUp() override {
        QELRTP_REQUIRE_TOOL();
        if (!gstreamerPresent()) GTEST_SKIP() << "gst-launch-1.0 with rtpbin is not installed";
        ports_ = freePorts(4);
    }
    std::string port(int offset) const { return std::to_string(ports_ + offset); }

    ScratchDir dir_;
    uint16_t ports_ = 0;
};

// rtpbin receives PCMU on ports_ and ports_ + 1, decodes it into a WAV file
// and sends its receiver reports to our sender's RTCP port, ports_ + 3.
TEST_F(GStreamerInterop, RtpbinDecodesOurStreamAndReportsBack) {
    const double seconds = 11.5;  // two of our sender reports, and GStreamer's answers
    const Audio input = makeSignal(8000, 1, seconds);
    writeWav(dir_ / "in.wav", input);

    Process gstreamer({"gst-launch-1.0", "-e", "rtpbin", "name=rb",
                       "sdes=application/x-rtp-source-sdes,cname=(string)\"gstrx@127.0.0.1\"", "udpsrc",
                       "address=127.0.0.1", "port=" + port(0),
                       "caps=application/x-rtp,media=audio,clock-rate=8000,encoding-name=PCMU,payload=0", "!",
                       "rb.recv_rtp_sink_0", "udpsrc", "address=127.0.0.1", "port=" + port(1), "!",
                       "rb.recv_rtcp_sink_0", "rb.", "!", "rtppcmudepay", "!", "mulawdec", "!", "wavenc", "!",
                       "filesink", "location=" + (dir_ / "gst.wav").string(), "rb.send_rtcp_src_0", "!", "udpsink",
                       "host=127.0.0.1", "port=" + port(3), "sync=false", "async=false"},
                      dir_.path(), "gst", 30);
    ASSERT_TRUE(gstreamer.waitForOutput("PLAYING", std::chrono::seconds(10))) << gstreamer.outSoFar();

    const Outcome sent = run({QELRTP_TOOL, "send", "127.0.0.1:" + port(0), (dir_ / "in.wav").string(), "--bind",
                              "127.0.0.1", "--local-port", port(2), "--cname", "alice@test", "--json"},
                             dir_.path(), "send", 25);
    ASSERT_EQ(sent.status, 0) << describe(sent);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    gstreamer.interrupt();  // end of stream: wavenc completes the file
    const Outcome gst = gstreamer.wait();
    ASSERT_EQ(gst.status, 0) << describe(gst);

    // GStreamer's reports reached us: its CNAME, no loss, and a round trip.
    const json report = lastReportWithSources(sent.out);
    ASSERT_FALSE(report.is_null()) << sent.out;
    const json &peer = report["sources"][0];
    EXPECT_EQ(peer["cname"], "gstrx@127.0.0.1");
    ASSERT_FALSE(peer["reportFromSource"].is_null()) << sent.out;
    // GStreamer counts a lossless stream as -1 lost (one below RFC 3550).
    EXPECT_LE(std::abs(peer["reportFromSource"]["cumulativeLost"].get<int>()), 1);
    ASSERT_FALSE(peer["rttMs"].is_null()) << "no report carried our last SR";
    EXPECT_LT(peer["rttMs"].get<double>(), 2.0) << "our SRs carry the time they leave: a loopback's round trip";

    // GStreamer's decoding of our stream is the input within G.711 quantisation.
    const Audio decoded = readWav(dir_ / "gst.wav");
    ASSERT_EQ(decoded.rate, 8000);
    ASSERT_GE(decoded.samples.size() + 160, input.samples.size());
    size_t bad = 0;
    for (size_t i = 0; i < input.samples.size() && i < decoded.samples.size(); i++) {
        const int in = input.samples[i], out = decoded.samples[i];
        if (std::abs(out - in) > std::abs(in) / 16 + 32) bad++;
    }
    EXPECT_EQ(bad, 0u);
}

// rtpbin streams a 440 Hz tone as PCMU from fixed ports, with its reports
// sent from and read on ports_ + 3; qelrtp recv decodes it and answers
// where the reports come from.
TEST_F(GStreamerInterop, RecvDecodesRtpbinAndAnswersItsReports) {
    Process receiver({QELRTP_TOOL, "recv", port(0), "--bind", "127.0.0.1", "--json", "--duration", "30", "--out",
                      (dir_ / "out.wav").string()},
                     dir_.path(), "recv", 40);
    ASSERT_TRUE(receiver.waitForOutput("\"listening\"", std::chrono::seconds(5))) << receiver.outSoFar();

    const Outcome gst = run(
        {"gst-launch-1.0", "-v", "-e", "rtpbin", "name=rb",
         "sdes=application/x-rtp-source-sdes,cname=(string)\"gsttx@127.0.0.1\"", "audiotestsrc", "is-live=true",
         "num-buffers=500", "samplesperbuffer=160", "!", "audio/x-raw,rate=8000,channels=1", "!", "mulawenc", "!",
         "rtppcmupay", "pt=0", "ssrc=305419896", "!", "rb.send_rtp_sink_0", "rb.send_rtp_src_0", "!", "udpsink",
         "host=127.0.0.1", "port=" + port(0), "bind-port=" + port(2), "rb.send_rtcp_src_0", "!", "udpsink",
         "host=127.0.0.1", "port=" + port(1), "bind-port=" + port(3), "sync=false", "async=false", "udpsrc",
         "address=127.0.0.1", "port=" + port(3), "!", "rb.recv_rtcp_sink_0"},
        dir_.path(), "gst", 25);
    ASSERT_EQ(gst.status, 0) << describe(gst);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    receiver.interrupt();
    const Outcome received = receiver.wait();
    ASSERT_EQ(received.status, 0) << describe(received);

    const json report = lastReportWithSources(received.out);
    ASSERT_FALSE(report.is_null()) << received.out;
    const json &sender = report["sources"][0];
    EXPECT_EQ(sender["ssrc"], "0x12345678");
    EXPECT_EQ(sender["cname"], "gsttx@127.0.0.1");
    EXPECT_EQ(sender["packetsReceived"], 500);
    EXPECT_TRUE(sender["left"].get<bool>()) << "GStreamer's BYE was not seen";
    ASSERT_FALSE(sender["reportToSource"].is_null()) << received.out;
    EXPECT_EQ(sender["reportToSource"]["cumulativeLost"], 0);

    // Our receiver reports reached GStreamer: its session statistics show a report block about its stream.
    std::string stats = gst.out;
    stats.erase(std::remove(stats.begin(), stats.end(), '\\'), stats.end());
    EXPECT_NE(stats.find("rb-packetslost=(int)0"), std::string::npos) << "GStreamer saw no report from us";

    // The decoded tone: 440 Hz, so 880 zero crossings a second, over the 10 s sent.
    const Audio decoded = readWav(dir_ / "out.wav");
    ASSERT_EQ(decoded.rate, 8000);
    ASSERT_EQ(decoded.samples.size(), 500u * 160u);
    size_t crossings = 0;
    for (size_t i = 1; i < decoded.samples.size(); i++)
        if ((decoded.samples[i - 1] < 0) != (decoded.samples[i] < 0)) crossings++;
    EXPECT_NEAR(static_cast<double>(crossings), 8800.0, 50.0);
}

}  // namespace
}  // namespace tooltest
