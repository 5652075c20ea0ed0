// GStreamer as the far end of a video call's feedback, on 127.0.0.1:
// - its rtpjitterbuffer, asked to retransmit, receives our stream with
//   packets we leave out on purpose and sends NACKs, which our feedback
//   handler reports with those sequence numbers;
// - its AVPF sender receives our PLI and asks its source upstream for a
//   key unit.
// Both pipelines were first run by hand, bounded by timeout:
//   gst-launch-1.0 -e rtpbin name=rb rtp-profile=avpf do-retransmission=true latency=1000
//     udpsrc address=127.0.0.1 port=RTP caps="application/x-rtp,media=audio,clock-rate=8000,encoding-name=PCMU,payload=0"
//     ! rb.recv_rtp_sink_0 udpsrc address=127.0.0.1 port=RTCP ! rb.recv_rtcp_sink_0
//     rb. ! rtppcmudepay ! fakesink rb.send_rtcp_src_0 ! udpsink host=127.0.0.1 port=OUR_RTCP sync=false async=false
// (its compounds RR, SDES and a generic NACK, 205/1, about our SSRC), and
//   GST_DEBUG=GST_EVENT:5,rtpsession:5 gst-launch-1.0 -e rtpbin name=rb rtp-profile=avpf
//     videotestsrc is-live=true ! video/x-raw,format=RGB,width=64,height=48,framerate=10/1
//     ! rtpvrawpay ssrc=305419896 ! rb.send_rtp_sink_0 rb.send_rtp_src_0 ! udpsink host=127.0.0.1 port=SINK sync=false
//     rb.send_rtcp_src_0 ! udpsink host=127.0.0.1 port=OUR_RTCP sync=false async=false
//     udpsrc address=127.0.0.1 port=RTCP ! rb.recv_rtcp_sink_0
// (per PLI: "received feedback 206:1 from ... about 12345678", then a
// GstForceKeyUnit custom-upstream event reaching rtpvrawpay0:src).
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "peer_process.h"
#include "qelrtp.h"

namespace {

using namespace peer;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kGstSsrc = 305419896;  // 0x12345678, set on its payloader
constexpr int32_t kPcmuPayload = 160;

std::string gstLaunch() { return findTool("gst-launch-1.0"); }

class GStreamerFeedback : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(rtpInit(), 0);
        ASSERT_EQ(rtcpInit(), 0);
        ASSERT_TRUE(dir.valid());
        rtp = rtpOpenEx(0, 0, 0, "qel-video@127.0.0.1");
        ASSERT_NE(rtp, nullptr);
        rtcp = rtpGetRTCPSession(rtp);
        ASSERT_NE(rtcp, nullptr);
        rtcpPort = rtcpGetPort(rtcp);
        ASSERT_NE(rtcpPort, 0);
    }
    void TearDown() override {
        if (rtcp != nullptr) rtcpSetFeedbackHandler(rtcp, nullptr, nullptr);
        if (rtp != nullptr) rtpClose(rtp);
        rtcpEnd();
        rtpEnd();
    }
    // Two distinct free ports.
    static std::pair<uint16_t, uint16_t> twoPorts() {
        const uint16_t first = freeUdpPort();
        uint16_t second = freeUdpPort();
        while (second == first) second = freeUdpPort();
        return {first, second};
    }

    TempDir dir;
    RtpSessionHandle rtp = nullptr;
    RtcpSessionHandle rtcp = nullptr;
    uint16_t rtcpPort = 0;
};

struct Nacks {
    uint32_t mediaSsrc = 0;
    std::set<uint16_t> asked;
    int packets = 0;
    static void onFeedback(RtcpSessionHandle, void *context, const RtcpFeedback *feedback) {
        if (feedback->packetType != 205 || feedback->format != 1) return;
        auto *self = static_cast<Nacks *>(context);
        ++self->packets;
        self->mediaSsrc = feedback->mediaSsrc;
        self->asked.insert(feedback->sequenceNumbers, feedback->sequenceNumbers + feedback->count);

    }
};

TEST_F(GStreamerFeedback, ItsRetransmittingJitterBufferNacksThePacketsWeLeftOut) {
    PEER_REQUIRE_TOOL("gst-launch-1.0", "gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good");
    const auto [peerRtpPort, peerRtcpPort] = twoPorts();
    const std::string out = dir.file("receiver.out");
    const std::string err = dir.file("receiver.err");
    Child receiver({gstLaunch(), "-e", "rtpbin", "name=rb", "rtp-profile=avpf", "do-retransmission=true", "latency=1000",
                    "udpsrc", "address=127.0.0.1", "port=" + std::to_string(peerRtpPort),
                    "caps=application/x-rtp,media=audio,clock-rate=8000,encoding-name=PCMU,payload=0", "!",
                    "rb.recv_rtp_sink_0",
                    "udpsrc", "address=127.0.0.1", "port=" + std::to_string(peerRtcpPort), "!", "rb.recv_rtcp_sink_0",
                    "rb.", "!", "rtppcmudepay", "!", "fakesink",
                    "rb.send_rtcp_src_0", "!", "udpsink", "host=127.0.0.1", "port=" + std::to_string(rtcpPort),
                    "sync=false", "async=false"},
                   30, out, err);
    ASSERT_TRUE(receiver.started());
    ASSERT_TRUE(waitForText(out, "PLAYING", 10)) << readFile(out) << readFile(err);

    Nacks nacks;
    ASSERT_EQ(rtcpSetFeedbackHandler(rtcp, &Nacks::onFeedback, &nacks), 0);
    ASSERT_EQ(rtpUseSequenceNumber(rtp), 0);
    rtpSetRemoteAddress(rtp, kLoopback, peerRtpPort);

    // 120 packets of 20 ms from 65500, so the stream wraps; five left out,
    // 0 among them. They lie 400 ms apart, and its jitter buffer holds a
    // second: its session sends one early feedback packet per RTCP
    // interval and drops a request whose deadline passes first (by hand,
    // with the default 200 ms, two neighbours left out were asked for only
    // the first, and now and then a lone one was not asked for at all).
    constexpr uint16_t kFirst = 65500;
    constexpr int kPackets = 120;
    const std::set<uint16_t> dropped = {65516, 0, 20, 40, 60};
    uint8_t packet[12 + kPcmuPayload];
    const auto start = Clock::now();
    for (int i = 0; i < kPackets; ++i) {
        const auto sequence = static_cast<uint16_t>(kFirst + i);
        // Sent on an absolute schedule, so that a late wake-up does not look like loss.
        const auto due = start + std::chrono::milliseconds(20 * i);
        while (Clock::now() < due) {
            const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now()).count();
            QelSelectRunOnce(static_cast<int32_t>(wait > 0 ? wait : 0));
        }
        if (dropped.count(sequence) != 0) continue;
        std::memset(packet + 12, 0xFF, kPcmuPayload);
        RtpPacketInfo info{};
        info.timestamp = 1000u + 160u * static_cast<uint32_t>(i);
        info.dataOffset = 12;
        info.sequenceNumber = sequence;
        ASSERT_EQ(rtpPCMUPack(packet, sizeof packet, &info, nullptr), 0);
        ASSERT_EQ(rtpWrite(rtp, packet, sizeof packet, &info), 0);
    }
    // The last NACKs may still be on their way.
    const auto allAsked = [&] {
        for (uint16_t sequence : dropped)
            if (nacks.asked.count(sequence) == 0) return false;
        return true;
    };
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (!allAsked() && Clock::now() < deadline) QelSelectRunOnce(50);
    receiver.interrupt();
    receiver.wait(5);

    ASSERT_GT(nacks.packets, 0) << "no NACK from GStreamer\n" << readFile(out) << readFile(err);
    EXPECT_EQ(nacks.mediaSsrc, rtpGetSSRC(rtp));
    for (uint16_t sequence : dropped) EXPECT_EQ(nacks.asked.count(sequence), 1u) << "not asked for " << sequence;
    // Under load it may also ask for a packet that came late, and after the
    // last one for the next it expects at the stream's pace; never for one
    // before the stream or far beyond it.
    for (uint16_t sequence : nacks.asked)
        EXPECT_LT(static_cast<uint16_t>(sequence - kFirst), kPackets + 50) << sequence << " is outside the stream";
}

TEST_F(GStreamerFeedback, ItsAvpfSenderTurnsOurPliIntoAKeyUnitRequestUpstream) {
    PEER_REQUIRE_TOOL("gst-launch-1.0", "gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good");
    UdpSink media;  // takes its RTP, which we do not read
    const uint16_t peerRtcpPort = freeUdpPort();
    const std::string out = dir.file("sender.out");
    const std::string err = dir.file("sender.err");
    Child sender({gstLaunch(), "-e", "rtpbin", "name=rb", "rtp-profile=avpf",
                  "videotestsrc", "is-live=true", "!", "video/x-raw,format=RGB,width=64,height=48,framerate=10/1", "!",
                  "rtpvrawpay", "ssrc=" + std::to_string(kGstSsrc), "!", "rb.send_rtp_sink_0",
                  "rb.send_rtp_src_0", "!", "udpsink", "host=127.0.0.1", "port=" + std::to_string(media.port()),
                  "sync=false",
                  "rb.send_rtcp_src_0", "!", "udpsink", "host=127.0.0.1", "port=" + std::to_string(rtcpPort),
                  "sync=false", "async=false",
                  "udpsrc", "address=127.0.0.1", "port=" + std::to_string(peerRtcpPort), "!", "rb.recv_rtcp_sink_0"},
                 30, out, err, {"GST_DEBUG=GST_EVENT:5,rtpsession:5", "GST_DEBUG_NO_COLOR=1"});
    ASSERT_TRUE(sender.started());
    ASSERT_TRUE(waitForText(out, "PLAYING", 10)) << readFile(out);

    rtcpSetRemoteAddress(rtcp, kLoopback, peerRtcpPort);
    // Until its source has sent and so knows its SSRC as its own, a PLI about
    // it is passed over: ask a few times, bounded.
    const std::string keyUnitAtPayloader = "<rtpvrawpay0:src> have event type custom-upstream";
    bool asked = false;
    for (int attempt = 0; attempt < 25 && !asked; ++attempt) {
        ASSERT_EQ(rtcpSendPli(rtcp, kGstSsrc), 0);
        asked = waitForText(err, keyUnitAtPayloader, 1);
        QelSelectRunOnce(0);
    }
    sender.interrupt();
    sender.wait(5);
    ASSERT_TRUE(asked) << "no key-unit request reached its payloader";
    bool forceKeyUnit = false;
    for (const std::string &line : lines(readFile(err))) {
        if (line.find(keyUnitAtPayloader) == std::string::npos) continue;
        forceKeyUnit = line.find("GstForceKeyUnit") != std::string::npos &&
                       line.find("ssrc=(uint)" + std::to_string(kGstSsrc)) != std::string::npos;
        if (forceKeyUnit) break;
    }
    EXPECT_TRUE(forceKeyUnit) << "the upstream event is a GstForceKeyUnit for its SSRC";
    char fromUs[64];
    std::snprintf(fromUs, sizeof fromUs, "received feedback 206:1 from %08X about %08X", rtcpGetSSRC(rtcp), kGstSsrc);
    EXPECT_NE(readFile(err).find(fromUs), std::string::npos) << "its session read our PLI: " << fromUs;
}

}  // namespace
