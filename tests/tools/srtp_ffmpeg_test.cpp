// The tool's SRTP and SRTCP against ffmpeg's own implementation (not
// libsrtp), for the two suites ffmpeg has, both ways on 127.0.0.1: qelrtp
// recv decodes ffmpeg's srtp:// stream and holds its SRTCP sender report
// and BYE; ffmpeg decodes qelrtp send's stream from the SDP file send
// writes, with the a=crypto line that carries the key added to it.
//
// Verified by hand (ffmpeg 5.1.9; its rtp demuxer takes no -srtp_in_suite,
// so it reads the key from the SDP's a=crypto line, also for SRTCP):
//   ffmpeg -re -f lavfi -i "sine=frequency=440:sample_rate=8000:duration=3:samples_per_frame=160" -ac 1
//     -c:a pcm_mulaw -payload_type 0 -ssrc 305419896 -cname ff@127.0.0.1 -rtpflags send_bye -f rtp
//     -srtp_out_suite AES_CM_128_HMAC_SHA1_80 -srtp_out_params BASE64 "srtp://127.0.0.1:P?pkt_size=182"
//   qelrtp recv P --srtp-key BASE64 ...
// and
//   qelrtp send 127.0.0.1:P --srtp-key BASE64 --sdp stream.sdp ...
//   printf 'a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:BASE64\r\n' >> stream.sdp
//   ffmpeg -protocol_whitelist file,udp,rtp,srtp -i stream.sdp -t 2 -y out.wav
// For AES_CM_128_HMAC_SHA1_32 ffmpeg's name SRTP_AES128_CM_HMAC_SHA1_32 is
// used: under AES_CM_128_HMAC_SHA1_32 ffmpeg tags SRTCP with 32 bits, and
// each of its reports is then refused (seen here: 2 of 2).
#include <nlohmann/json.hpp>

#include "srtp_suites.h"
#include "tool_output.h"
#include "tool_process.h"

namespace tooltest {
namespace {

using nlohmann::json;

std::vector<SrtpSuiteCase> ffmpegSuites() {
    std::vector<SrtpSuiteCase> suites;
    for (const SrtpSuiteCase &suite : srtpSuites())
        if (suite.ffmpegSuite != nullptr) suites.push_back(suite);
    return suites;
}

class SrtpFfmpeg : public ::testing::TestWithParam<SrtpSuiteCase> {
protected:
    void SetUp() override {
        QELRTP_REQUIRE_TOOL();
        if (std::system("ffmpeg -hide_banner -h protocol=srtp 2>&1 | grep -q srtp_out_suite") != 0)
            GTEST_SKIP() << "ffmpeg with the srtp protocol is not installed";
        port_ = freePorts(2);
    }

    ScratchDir dir_;
    uint16_t port_ = 0;
};

TEST_P(SrtpFfmpeg, ItsStreamAndReportsDecodeInRecv) {
    const SrtpSuiteCase &suite = GetParam();
    const std::string key = base64Of(testKey(suite.keyBytes, 21));
    Process receiver({QELRTP_TOOL, "recv", std::to_string(port_), "--bind", "127.0.0.1", "--json", "--duration", "30",
                      "--out", (dir_ / "out.wav").string(), "--srtp-suite", suite.name, "--srtp-key", key},
                     dir_.path(), "recv", 40);
    ASSERT_TRUE(receiver.waitForOutput("\"listening\"", std::chrono::seconds(5))) << receiver.outSoFar();
    const Outcome ffmpeg =
        run({"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "warning", "-re", "-f", "lavfi", "-i",
             "sine=frequency=440:sample_rate=8000:duration=3:samples_per_frame=160", "-ac", "1", "-c:a", "pcm_mulaw",
             "-payload_type", "0", "-ssrc", "305419896", "-cname", "ff@127.0.0.1", "-rtpflags", "send_bye", "-f",
             "rtp", "-srtp_out_suite", suite.ffmpegSuite, "-srtp_out_params", key,
             "srtp://127.0.0.1:" + std::to_string(port_) + "?pkt_size=182"},
            dir_.path(), "ffmpeg", 20);
    ASSERT_EQ(ffmpeg.status, 0) << describe(ffmpeg);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    receiver.interrupt();
    const Outcome received = receiver.wait();
    ASSERT_EQ(received.status, 0) << describe(received);

    expectProtectedSenderHeard(received.out, "ff@127.0.0.1", 300);

    // 3 s of a 440 Hz tone.
    const Audio decoded = readWav(dir_ / "out.wav");
    ASSERT_EQ(decoded.samples.size(), 3u * 8000u);
    EXPECT_GT(toneShare(decoded.samples, 8000, 440), 0.9);
}

// send --sdp describes the protected stream without its key; the a=crypto
// line the signalling adds keys ffmpeg.
TEST_P(SrtpFfmpeg, DecodesOurStreamFromOurSdpAndACryptoLine) {
    const SrtpSuiteCase &suite = GetParam();
    const std::string key = base64Of(testKey(suite.keyBytes, 33));
    const fs::path sdp = dir_ / "stream.sdp";
    Process sender({QELRTP_TOOL, "send", "127.0.0.1:" + std::to_string(port_), "--bind", "127.0.0.1", "--duration",
                    "5", "--sdp", sdp.string(), "--srtp-suite", suite.name, "--srtp-key", key},
                   dir_.path(), "send", 15);
    ASSERT_TRUE(sender.waitForOutput("send: from port", std::chrono::seconds(5))) << sender.outSoFar();
    const std::string description = readFile(sdp);
    EXPECT_NE(description.find(" RTP/SAVP 0\r\n"), std::string::npos) << description;
    EXPECT_EQ(description.find(key), std::string::npos) << "the key was written";
    std::ofstream(sdp, std::ios::app) << "a=crypto:1 " << suite.ffmpegSuite << " inline:" << key << "\r\n";

    const fs::path decoded = dir_ / "ffmpeg.wav";
    const Outcome played = run({"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "warning", "-protocol_whitelist",
                                "file,udp,rtp,srtp", "-i", sdp.string(), "-t", "2", "-y", decoded.string()},
                               dir_.path(), "ffmpeg", 20);
    ASSERT_EQ(played.status, 0) << describe(played) << "\n--- sdp\n" << readFile(sdp);
    const Outcome sent = sender.wait();
    EXPECT_EQ(sent.status, 0) << describe(sent);

    const Audio audio = readWav(decoded);
    ASSERT_EQ(audio.rate, 8000) << played.err;
    ASSERT_GE(audio.samples.size(), 12000u) << "too little was decoded";
    // The sender's tone is 440 Hz: ffmpeg unprotected the stream, it did not decode noise.
    const std::vector<short> middle(audio.samples.begin() + 2000, audio.samples.end() - 2000);
    EXPECT_GT(toneShare(middle, 8000, 440), 0.9);
}

INSTANTIATE_TEST_SUITE_P(Suites, SrtpFfmpeg, ::testing::ValuesIn(ffmpegSuites()),
                         [](const ::testing::TestParamInfo<SrtpSuiteCase> &param) {
                             return std::string(param.param.name);
                         });

}  // namespace
}  // namespace tooltest
