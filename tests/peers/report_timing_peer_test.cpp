// Our sender reports' times and our BYE as independent peers read them:
// - tshark decodes the BYE of rtcpSendBye with its reason, cleanly;
// - GStreamer's rtpbin, receiving our PCMU stream, takes from every SR an
//   NTP/RTP pair that lies on our stream's clock (the timestamp of the SR's
//   instant, within one unit), and marks our source as left on our BYE.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "peer_process.h"
#include "qelrtp.h"
#include "rtcp/rtcp_session.h"
#include "rtcp/wire_format.h"

namespace {

using namespace peer;
using Clock = std::chrono::steady_clock;

constexpr int32_t kPcmuPayload = 160;  // 20 ms at 8 kHz

class LeavingDecodedByTshark : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(rtcpInit(), 0);
        ASSERT_TRUE(dir.valid());
    }
    void TearDown() override { rtcpEnd(); }
    TempDir dir;
};

TEST_F(LeavingDecodedByTshark, OurByeCarriesItsReasonWithNoMalformedNote) {
    PEER_REQUIRE_TOOL("tshark", "tshark");
    UdpSink sink;
    const std::string longest(255, 'z');
    TsharkCapture capture(dir, sink.port(), 2, "rtcp");
    ASSERT_TRUE(capture.ready()) << capture.errors();
    for (const std::string &reason : {std::string("end of the call"), longest}) {
        RtcpSessionHandle session = rtcpOpen(0x0B0B0B0B, 0, "leaver@127.0.0.1");
        ASSERT_NE(session, nullptr);
        rtcpSetRemoteAddress(session, kLoopback, sink.port());
        ASSERT_EQ(rtcpRTPPacketSent(session, 160, 8000), 0);
        EXPECT_EQ(rtcpSendBye(session, reason.c_str()), 0);
        rtcpClose(session);
    }
    ASSERT_TRUE(capture.finish()) << capture.errors();

    int status = -1;
    // tshark reads a BYE's reason into the SDES length and text fields.
    const std::string out = capture.read({"-T", "fields", "-E", "separator=|", "-E", "occurrence=a", "-E",
                                          "aggregator=;", "-e", "rtcp.pt", "-e", "rtcp.ssrc.identifier", "-e",
                                          "rtcp.sdes.text", "-e", "rtcp.length_check"},
                                         &status);
    ASSERT_EQ(status, 0) << out;
    const std::vector<std::string> rows = lines(out);
    ASSERT_EQ(rows.size(), 2u) << out;
    EXPECT_EQ(rows[0], "200;202;203|0x0b0b0b0b;0x0b0b0b0b|leaver@127.0.0.1;end of the call|1");
    EXPECT_EQ(rows[1], "200;202;203|0x0b0b0b0b;0x0b0b0b0b|leaver@127.0.0.1;" + longest + "|1");

    const std::string experts =
        capture.read({"-T", "fields", "-e", "frame.number", "-e", "_ws.expert.message",
                      "_ws.malformed || _ws.expert.severity >= 4194304 || rtcp.bye_reason_not_padded"},
                     &status);
    EXPECT_EQ(status, 0) << experts;
    EXPECT_EQ(experts, "") << "tshark flagged our BYE";
}

// ---- GStreamer receives our stream --------------------------------------------

// What our session recorded of each packet it sent: the wall-clock NTP
// time and the RTP timestamp.
struct SentPacket {
    uint64_t ntp;
    uint32_t timestamp;
};

struct Listening {
    uint32_t ourSsrc = 0;
    bool answeredSr = false;   // a report from the peer carries one of our SRs as LSR
    uint32_t longestRoundTrip = 0;  // arrival - LSR - DLSR, in 1/65536 s
};

void onPeerReport(RtcpSessionHandle session, void *context, uint32_t ssrc) {
    auto *state = static_cast<Listening *>(context);
    if (ssrc == state->ourSsrc) return;
    RtcpSourceInfo info{};
    if (rtcpGetSourceInfo(session, ssrc, &info) != 0 || info.reportFromSource.lastSr == 0) return;
    const RtcpSourceReportInfo &block = info.reportFromSource;
    const uint32_t roundTrip = ntpMiddle32(ntpTimeNow()) - block.lastSr - block.delaySinceLastSr;
    state->longestRoundTrip = std::max(state->longestRoundTrip, roundTrip);
    state->answeredSr = true;
}

// The SR pairs rtpbin's source took in, from its debug log: "got SR packet:
// SSRC 0a0b0c0d, NTP eed5e6dd:a86b8000, RTP 8000, ...".
std::vector<SentPacket> srPairsSeen(const std::string &log, uint32_t ssrc) {
    char ssrcText[16];
    std::snprintf(ssrcText, sizeof ssrcText, "%08x", ssrc);
    const std::regex pattern(std::string("got SR packet: SSRC ") + ssrcText +
                             ", NTP ([0-9a-f]{8}):([0-9a-f]{8}), RTP ([0-9]+)");
    std::vector<SentPacket> pairs;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), pattern); it != std::sregex_iterator(); ++it) {
        const uint64_t seconds = std::stoull((*it)[1].str(), nullptr, 16);
        const uint64_t fraction = std::stoull((*it)[2].str(), nullptr, 16);
        pairs.push_back({(seconds << 32) | fraction, static_cast<uint32_t>(std::stoul((*it)[3].str()))});
    }
    return pairs;
}

class GStreamerReceivesUs : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(rtpInit(), 0);
        ASSERT_EQ(rtcpInit(), 0);
        ASSERT_TRUE(dir.valid());
        rtcpSetReportPeriod(1'000'000'000ULL);  // an SR a second, for a short test
    }
    void TearDown() override {
        if (rtp != nullptr) rtpClose(rtp);
        rtcpSetReportPeriod(5'000'000'000ULL);
        rtcpEnd();
        rtpEnd();
    }
    TempDir dir;
    RtpSessionHandle rtp = nullptr;
};

TEST_F(GStreamerReceivesUs, ItsLipSyncPairsLieOnOurClockAndItSeesUsLeave) {
    PEER_REQUIRE_TOOL("gst-launch-1.0", "gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good");
    rtp = rtpOpenEx(0, 0, 0, "qel-tx@127.0.0.1");
    ASSERT_NE(rtp, nullptr);
    RtcpSessionHandle rtcp = rtpGetRTCPSession(rtp);
    const uint16_t peerRtpPort = freeUdpPort();
    uint16_t peerRtcpPort = freeUdpPort();
    while (peerRtcpPort == peerRtpPort) peerRtcpPort = freeUdpPort();

    const std::string out = dir.file("receiver.out");
    const std::string err = dir.file("receiver.err");
    Child receiver({findTool("gst-launch-1.0"), "-e", "rtpbin", "name=rb", "udpsrc", "address=127.0.0.1",
                    "port=" + std::to_string(peerRtpPort),
                    "caps=application/x-rtp,media=audio,clock-rate=8000,encoding-name=PCMU,payload=0", "!",
                    "rb.recv_rtp_sink_0", "udpsrc", "address=127.0.0.1", "port=" + std::to_string(peerRtcpPort), "!",
                    "rb.recv_rtcp_sink_0", "rb.", "!", "rtppcmudepay", "!", "mulawdec", "!", "fakesink",
                    "rb.send_rtcp_src_0", "!", "udpsink", "host=127.0.0.1",
                    "port=" + std::to_string(rtcpGetPort(rtcp)), "sync=false", "async=false"},
                   40, out, err, {"GST_DEBUG=rtpsource:5", "GST_DEBUG_NO_COLOR=1"});
    ASSERT_TRUE(receiver.started());
    ASSERT_TRUE(waitForText(out, "PLAYING", 10)) << readFile(out) << readFile(err);

    Listening state;
    state.ourSsrc = rtpGetSSRC(rtp);
    ASSERT_EQ(rtcpSetRTCPRecvEventHandler(rtcp, onPeerReport, &state), 0);
    rtpSetRemoteAddress(rtp, kLoopback, peerRtpPort);
    rtcpSetRemoteAddress(rtcp, kLoopback, peerRtcpPort);

    // The stream, until rtpbin has answered one of our SRs and three have gone.
    std::vector<SentPacket> sent;
    uint8_t packet[12 + kPcmuPayload];
    uint32_t timestamp = 0xFFFFC000u;  // wraps two seconds in
    const auto start = Clock::now();
    const auto deadline = start + std::chrono::seconds(25);
    auto nextSend = start;
    while (!(state.answeredSr && Clock::now() - start > std::chrono::milliseconds(3500)) &&
           Clock::now() < deadline) {
        if (Clock::now() >= nextSend) {
            std::memset(packet + 12, 0xFF, kPcmuPayload);
            RtpPacketInfo info{};
            info.timestamp = timestamp;
            info.dataOffset = 12;
            ASSERT_EQ(rtpPCMUPack(packet, sizeof packet, &info, nullptr), 0);
            ASSERT_EQ(rtpWrite(rtp, packet, sizeof packet, &info), 0);
            RtcpSourceInfo self{};
            ASSERT_EQ(rtcpGetSourceInfo(rtcp, state.ourSsrc, &self), 0);
            sent.push_back({(uint64_t{self.senderInfo.ntpMsw} << 32) | self.senderInfo.ntpLsw, timestamp});
            timestamp += kPcmuPayload;
            nextSend += std::chrono::milliseconds(20);
        }
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(nextSend - Clock::now()).count();
        QelSelectRunOnce(static_cast<int32_t>(wait > 0 ? wait : 0));
    }
    ASSERT_TRUE(state.answeredSr) << "rtpbin never answered our SRs\n" << readFile(err).substr(0, 4000);
    ASSERT_EQ(rtcpSendBye(rtcp, "test over"), 0);
    ASSERT_TRUE(waitForText(err, "as BYE", 10)) << "rtpbin did not mark us as left";
    receiver.interrupt();
    receiver.wait(5);

    const std::string log = readFile(err);
    char marked[40];
    std::snprintf(marked, sizeof marked, "marking SSRC %08x as BYE", state.ourSsrc);
    EXPECT_NE(log.find(marked), std::string::npos) << "its source for us is marked as left";

    // Each SR's pair: the RTP timestamp at the SR's NTP time, carried
    // forward at 8 kHz from the last packet sent before it, within one unit.
    const std::vector<SentPacket> pairs = srPairsSeen(log, state.ourSsrc);
    ASSERT_GE(pairs.size(), 3u) << "our SRs (and the BYE's) reached rtpbin";
    int betweenPackets = 0;
    for (const SentPacket &pair : pairs) {
        const SentPacket *last = nullptr;
        for (const SentPacket &p : sent)
            if (p.ntp <= pair.ntp) last = &p;
        ASSERT_NE(last, nullptr) << "an SR time before our first packet";
        const double elapsed = static_cast<double>(pair.ntp - last->ntp) / 4294967296.0;
        EXPECT_LT(elapsed, 1.0) << "the SR time is the time it was built, while the stream ran";
        const double expected = static_cast<double>(last->timestamp) + elapsed * 8000.0;
        const double got = static_cast<double>(last->timestamp) + static_cast<int32_t>(pair.timestamp - last->timestamp);
        EXPECT_NEAR(got, expected, 1.0) << "SR at NTP " << std::hex << pair.ntp;
        if (pair.ntp != last->ntp) ++betweenPackets;
    }
    EXPECT_GT(betweenPackets, 0) << "every SR carried a packet's own time, not its own";
    // The round trip from its reports: a loopback's, under 2 ms.
    EXPECT_LT(state.longestRoundTrip, 2u * 65536u / 1000u);
}

}  // namespace
