// The tool's SRTP and SRTCP against GStreamer's srtpenc and srtpdec (plugins
// -bad, libsrtp underneath), each suite both ways on 127.0.0.1: GStreamer
// decodes what qelrtp send protects and its rtpbin holds our SRTCP sender
// reports; qelrtp recv decodes what srtpenc protects and holds GStreamer's
// SRTCP sender reports and BYE; under a wrong key nothing is heard and every
// packet is counted.
//
// Verified by hand (GStreamer 1.22.0, key in hex in the caps, suites as
// srtp-cipher/srtp-auth: aes-128-icm/hmac-sha1-80, aes-128-icm/hmac-sha1-32
// with srtcp-auth hmac-sha1-80, aes-128-gcm/null, aes-256-gcm/null):
//   gst-launch-1.0 -v -e rtpbin name=rb srtpdec name=dec srtpenc name=enc key=HEX_OF_ITS_KEY
//     udpsrc address=127.0.0.1 port=P caps="application/x-srtp,media=audio,clock-rate=8000,encoding-name=PCMU,
//       payload=0,ssrc=(uint)305419896,srtp-key=(buffer)HEX_OF_OUR_KEY,srtp-cipher=(string)aes-128-icm,
//       srtp-auth=(string)hmac-sha1-80,srtcp-cipher=(string)aes-128-icm,srtcp-auth=(string)hmac-sha1-80"
//     ! dec.rtp_sink dec.rtp_src ! rb.recv_rtp_sink_0
//     udpsrc address=127.0.0.1 port=P+1 caps="application/x-srtcp,ssrc=...(the same fields)" ! dec.rtcp_sink
//     dec.rtcp_src ! rb.recv_rtcp_sink_0 rb. ! rtppcmudepay ! mulawdec ! wavenc ! filesink location=gst.wav
//     rb.send_rtcp_src_0 ! enc.rtcp_sink_0 enc.rtcp_src_0 ! udpsink host=127.0.0.1 port=OUR_RTCP sync=false async=false
//   qelrtp send 127.0.0.1:P --ssrc 0x12345678 --srtp-key OUR_KEY --srtp-peer-key ITS_KEY ...
// and the other way:
//   gst-launch-1.0 -e rtpbin name=rb srtpenc name=enc key=HEX audiotestsrc is-live=true num-buffers=300
//     samplesperbuffer=160 ! audio/x-raw,rate=8000,channels=1 ! mulawenc ! rtppcmupay pt=0 ssrc=305419896
//     ! rb.send_rtp_sink_0 rb.send_rtp_src_0 ! enc.rtp_sink_0 enc.rtp_src_0 ! udpsink host=127.0.0.1 port=P
//     rb.send_rtcp_src_0 ! enc.rtcp_sink_0 enc.rtcp_src_0 ! udpsink host=127.0.0.1 port=P+1 sync=false async=false
//   qelrtp recv P --srtp-key BASE64 ...
// srtpdec takes keys per SSRC from its caps, so it cannot be keyed from the
// command line for our receiver's random SSRC: our receiver reports to
// GStreamer are not checked here (send into recv checks them).
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <iostream>

#include "srtp_suites.h"
#include "tool_output.h"
#include "tool_process.h"

namespace tooltest {
namespace {

using nlohmann::json;

constexpr const char *kStreamSsrc = "305419896";  // 0x12345678, on whichever end sends

bool present(const std::string &element) {
    return std::system(("gst-inspect-1.0 " + element + " > /dev/null 2>&1").c_str()) == 0;
}

// The fields of srtpdec's caps that key a stream.
std::string keyCaps(const SrtpSuiteCase &suite, const std::vector<uint8_t> &key) {
    return std::string(",ssrc=(uint)") + kStreamSsrc + ",srtp-key=(buffer)" + hexOf(key) +
           ",srtp-cipher=(string)" + suite.gstCipher + ",srtp-auth=(string)" + suite.gstAuth +
           ",srtcp-cipher=(string)" + suite.gstCipher + ",srtcp-auth=(string)" + suite.gstRtcpAuth;
}

std::vector<std::string> encoderProperties(const SrtpSuiteCase &suite, const std::vector<uint8_t> &key) {
    return {"srtpenc",
            "name=enc",
            "key=" + hexOf(key),
            std::string("rtp-cipher=") + suite.gstCipher,
            std::string("rtp-auth=") + suite.gstAuth,
            std::string("rtcp-cipher=") + suite.gstCipher,
            std::string("rtcp-auth=") + suite.gstRtcpAuth};
}

class SrtpGStreamerPeer : public ::testing::Test {
protected:
    void SetUp() override {
        QELRTP_REQUIRE_TOOL();
        for (const char *element : {"rtpbin", "srtpenc", "srtpdec"})
            if (!present(element)) GTEST_SKIP() << "GStreamer's " << element << " is not installed (gstreamer1.0-plugins-bad)";
        ports_ = freePorts(4);
    }
    std::string port(int offset) const { return std::to_string(ports_ + offset); }

    // GStreamer's rtpbin with srtpenc streams a 440 Hz tone from ports_ + 2 to qelrtp recv on ports_.
    Outcome receiveFromGStreamer(const SrtpSuiteCase &suite, const std::vector<uint8_t> &gstKey,
                                 const std::string &ourKey, int buffers) {
        Process receiver({QELRTP_TOOL, "recv", port(0), "--bind", "127.0.0.1", "--json", "--duration", "30", "--out",
                          (dir_ / "out.wav").string(), "--srtp-suite", suite.name, "--srtp-key", ourKey},
                         dir_.path(), "recv", 40);
        EXPECT_TRUE(receiver.waitForOutput("\"listening\"", std::chrono::seconds(5))) << receiver.outSoFar();
        std::vector<std::string> argv = {"gst-launch-1.0", "-e", "rtpbin", "name=rb",
                                         "sdes=application/x-rtp-source-sdes,cname=(string)\"gsttx@127.0.0.1\""};
        const std::vector<std::string> encoder = encoderProperties(suite, gstKey);
        argv.insert(argv.end(), encoder.begin(), encoder.end());
        argv.insert(argv.end(),
                    {"audiotestsrc", "is-live=true", "num-buffers=" + std::to_string(buffers), "samplesperbuffer=160",
                     "!", "audio/x-raw,rate=8000,channels=1", "!", "mulawenc", "!", "rtppcmupay", "pt=0",
                     std::string("ssrc=") + kStreamSsrc, "!", "rb.send_rtp_sink_0", "rb.send_rtp_src_0", "!",
                     "enc.rtp_sink_0", "enc.rtp_src_0", "!", "udpsink", "host=127.0.0.1", "port=" + port(0),
                     "bind-port=" + port(2), "rb.send_rtcp_src_0", "!", "enc.rtcp_sink_0", "enc.rtcp_src_0", "!",
                     "udpsink", "host=127.0.0.1", "port=" + port(1), "bind-port=" + port(3), "sync=false",
                     "async=false"});
        const Outcome gst = run(argv, dir_.path(), "gst", 25);
        EXPECT_EQ(gst.status, 0) << describe(gst);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        receiver.interrupt();
        return receiver.wait();
    }

    ScratchDir dir_;
    uint16_t ports_ = 0;
};

class SrtpGStreamer : public SrtpGStreamerPeer, public ::testing::WithParamInterface<SrtpSuiteCase> {};

// rtpbin behind srtpdec receives on ports_ and ports_ + 1 and answers,
// through srtpenc, to our sender's RTCP port, ports_ + 3. 11.5 s: two
// sender reports of ours, and a receiver report of GStreamer's with a block
// about us even when its first one went out before our stream began (its
// intervals run up to 7.5 s).
TEST_P(SrtpGStreamer, DecodesOurStreamAndHoldsOurSenderReports) {
    const SrtpSuiteCase &suite = GetParam();
    const std::vector<uint8_t> ourKey = testKey(suite.keyBytes, 3);
    const std::vector<uint8_t> gstKey = testKey(suite.keyBytes, 90);
    const Audio input = makeSignal(8000, 1, 11.5);
    writeWav(dir_ / "in.wav", input);

    // GStreamer, stopped by an interrupt, now and then fails to stop
    // cleanly on a busy machine (exit 130) or aborts inside its own heap
    // (134, "malloc(): unaligned tcache chunk") while it shuts down, after
    // everything checked below has happened. Such a run is the peer's
    // failure: it is tried once more from the start, on fresh ports, and
    // every check holds for the run that stopped cleanly.
    Outcome sent, gst;
    for (int attempt = 1; attempt <= 2; ++attempt) {
        if (attempt > 1) ports_ = freePorts(4);
        std::vector<std::string> argv = {"gst-launch-1.0", "-v", "-e", "rtpbin", "name=rb", "srtpdec", "name=dec"};
        const std::vector<std::string> encoder = encoderProperties(suite, gstKey);
        argv.insert(argv.end(), encoder.begin(), encoder.end());
        argv.insert(argv.end(),
                    {"udpsrc", "address=127.0.0.1", "port=" + port(0),
                     "caps=application/x-srtp,media=audio,clock-rate=8000,encoding-name=PCMU,payload=0" +
                         keyCaps(suite, ourKey),
                     "!", "dec.rtp_sink", "dec.rtp_src", "!", "rb.recv_rtp_sink_0", "udpsrc", "address=127.0.0.1",
                     "port=" + port(1), "caps=application/x-srtcp" + keyCaps(suite, ourKey), "!", "dec.rtcp_sink",
                     "dec.rtcp_src", "!", "rb.recv_rtcp_sink_0", "rb.", "!", "rtppcmudepay", "!", "mulawdec", "!",
                     "wavenc", "!", "filesink", "location=" + (dir_ / "gst.wav").string(), "rb.send_rtcp_src_0",
                     "!", "enc.rtcp_sink_0", "enc.rtcp_src_0", "!", "udpsink", "host=127.0.0.1", "port=" + port(3),
                     "sync=false", "async=false"});
        Process gstreamer(argv, dir_.path(), "gst", 30);
        ASSERT_TRUE(gstreamer.waitForOutput("PLAYING", std::chrono::seconds(10))) << gstreamer.outSoFar();

        sent = run({QELRTP_TOOL, "send", "127.0.0.1:" + port(0), (dir_ / "in.wav").string(), "--bind",
                    "127.0.0.1", "--local-port", port(2), "--ssrc", "0x12345678", "--json", "--srtp-suite",
                    suite.name, "--srtp-key", base64Of(ourKey), "--srtp-peer-key", base64Of(gstKey)},
                   dir_.path(), "send", 25);
        ASSERT_EQ(sent.status, 0) << describe(sent);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        gstreamer.interrupt();  // end of stream: wavenc completes the file
        gst = gstreamer.wait();
        if (gst.status == 0) break;
        std::cerr << "GStreamer ended with status " << gst.status << " on attempt " << attempt << "\n";
    }
    ASSERT_EQ(gst.status, 0) << describe(gst);

    // GStreamer's SRTCP receiver reports reached us, and nothing was refused.
    const json report = lastOfType(sent.out, "report");
    EXPECT_EQ(report["srtp"], nothingRefused()) << report;
    ASSERT_EQ(report["sources"].size(), 1u) << sent.out;
    EXPECT_FALSE(report["sources"][0]["reportFromSource"].is_null()) << sent.out;

    // rtpbin's statistics of our source: it unprotected our SRTCP sender report.
    std::string stats = gst.out;
    stats.erase(std::remove(stats.begin(), stats.end(), '\\'), stats.end());
    const size_t ours = stats.rfind("ssrc=(uint)305419896, internal=(boolean)false");
    ASSERT_NE(ours, std::string::npos) << "rtpbin shows no statistics of our source";
    const std::string source = stats.substr(ours, stats.find(';', ours) - ours);
    EXPECT_NE(source.find("have-sr=(boolean)true"), std::string::npos) << source;
    const size_t count = source.find("sr-packet-count=(uint)");
    ASSERT_NE(count, std::string::npos) << source;
    EXPECT_GT(std::atoi(source.c_str() + count + std::strlen("sr-packet-count=(uint)")), 0) << source;

    const Audio decoded = readWav(dir_ / "gst.wav");
    ASSERT_EQ(decoded.rate, 8000);
    ASSERT_GE(decoded.samples.size() + 160, input.samples.size());
    EXPECT_EQ(samplesBeyondG711(input, decoded), 0u);
}

TEST_P(SrtpGStreamer, ItsStreamAndReportsDecodeInRecv) {
    const SrtpSuiteCase &suite = GetParam();
    const std::vector<uint8_t> key = testKey(suite.keyBytes, 11);
    const Outcome received = receiveFromGStreamer(suite, key, base64Of(key), 300);
    ASSERT_EQ(received.status, 0) << describe(received);
    expectProtectedSenderHeard(received.out, "gsttx@127.0.0.1", 300);

    const Audio decoded = readWav(dir_ / "out.wav");
    ASSERT_EQ(decoded.samples.size(), 300u * 160u);
    EXPECT_NEAR(static_cast<double>(zeroCrossings(decoded.samples)), 5280.0, 40.0);
}

INSTANTIATE_TEST_SUITE_P(Suites, SrtpGStreamer, ::testing::ValuesIn(srtpSuites()),
                         [](const ::testing::TestParamInfo<SrtpSuiteCase> &param) {
                             return std::string(param.param.name);
                         });

TEST_F(SrtpGStreamerPeer, UnderAWrongKeyNothingIsHeardAndEveryPacketIsCounted) {
    const SrtpSuiteCase &suite = srtpSuites().front();
    const Outcome received =
        receiveFromGStreamer(suite, testKey(suite.keyBytes, 11), base64Of(testKey(suite.keyBytes, 12)), 100);
    ASSERT_EQ(received.status, 0) << describe(received);
    const json summary = lastOfType(received.out, "summary");
    // 100 packets, and whatever SRTCP GStreamer sent in 2 s (its first report, and its BYE).
    EXPECT_GE(summary["srtp"]["authenticationFailures"].get<uint64_t>(), 100u) << summary;
    EXPECT_LE(summary["srtp"]["authenticationFailures"].get<uint64_t>(), 103u) << summary;
    EXPECT_EQ(summary["sources"].size(), 0u) << summary;
    EXPECT_TRUE(lastOfType(received.out, "report")["sources"].empty()) << "a refused report reached the table";
    EXPECT_TRUE(readWav(dir_ / "out.wav").samples.empty());
}

}  // namespace
}  // namespace tooltest
