// GStreamer's rtpbin as the far end of a PCMU call on 127.0.0.1:
// - it sends to our RTP/RTCP pair, and what we learn of it (its SR, its
//   CNAME, our reception statistics) matches what it sent;
// - we send to it, with our reports on the real 5-second period, and the
//   receiver reports it sends back say what we sent: no loss, our SSRC,
//   our SR's time as LSR, a sane jitter.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "peer_process.h"
#include "qelrtp.h"
#include "rtcp/rtcp_session.h"
#include "rtcp/wire_format.h"

namespace {

using namespace peer;

constexpr uint32_t kGstSsrc = 305419896;  // 0x12345678, set on its payloader
constexpr int32_t kPcmuPayload = 160;     // 20 ms at 8 kHz

using Clock = std::chrono::steady_clock;

// The media clock of our side: 8 kHz, as the PCMU timestamps run.
uint32_t mediaClockNow() {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
    return static_cast<uint32_t>(ns / 125'000);
}

std::string gstLaunch() { return findTool("gst-launch-1.0"); }

class GStreamerPeer : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(rtpInit(), 0);
        ASSERT_EQ(rtcpInit(), 0);
        ASSERT_TRUE(dir.valid());
    }
    void TearDown() override {
        if (rtp != nullptr) {
            rtpSetEventHandler(rtp, nullptr, nullptr);
            rtpClose(rtp);
        }
        rtcpSetReportPeriod(5'000'000'000ULL);
        rtcpEnd();
        rtpEnd();
    }

    void openPair(const char *cname) {
        rtp = rtpOpenEx(0, 0, 0, cname);
        ASSERT_NE(rtp, nullptr);
        rtcp = rtpGetRTCPSession(rtp);
        ASSERT_NE(rtcp, nullptr);
        rtpPort = rtpGetPort(rtp);
        rtcpPort = rtcpGetPort(rtcp);
        ASSERT_NE(rtpPort, 0);
        ASSERT_NE(rtcpPort, 0);
    }

    TempDir dir;
    RtpSessionHandle rtp = nullptr;
    RtcpSessionHandle rtcp = nullptr;
    uint16_t rtpPort = 0;
    uint16_t rtcpPort = 0;
};

// ---- GStreamer sends, we receive ------------------------------------------

struct Receiving {
    RtpSessionHandle rtp = nullptr;
    bool anchored = false;
    uint32_t clockOffset = 0;  // makes our media clock read the stream's timestamps
    uint32_t packets = 0;
    uint16_t lastSeq = 0;
    uint32_t lastTimestamp = 0;
    uint32_t otherSsrcs = 0;
    bool snapshotTaken = false;
    RtcpSourceInfo atFirstSr{};
    uint32_t packetsAtFirstSr = 0;
    uint16_t lastSeqAtFirstSr = 0;
    uint32_t lastTimestampAtFirstSr = 0;
    uint64_t ourTimeAtFirstSr = 0;
};

void readAll(Receiving *state) {
    uint8_t buffer[1500];
    for (int i = 0; i < 1000; ++i) {
        RtpPacketInfo info{};
        const uint32_t now = mediaClockNow();
        const int32_t result = rtpReadEx(state->rtp, buffer, sizeof buffer, now + state->clockOffset, &info);
        if (result == QEL_ERROR_WOULD_BLOCK) return;
        if (result != 0) continue;
        if (info.ssrc != kGstSsrc || info.payloadType != 0) {
            ++state->otherSsrcs;
            continue;
        }
        // The arrival clock is anchored at the stream's first packet (which,
        // on probation, plays no part in the jitter): the relative transit
        // times then start near 0, as the first one is compared with 0.
        if (!state->anchored) {
            state->clockOffset = info.timestamp - now;
            state->anchored = true;
        }
        ++state->packets;
        state->lastSeq = info.sequenceNumber;
        state->lastTimestamp = info.timestamp;
    }
}

void onRtp(RtpSessionHandle, void *context) { readAll(static_cast<Receiving *>(context)); }

// On the first compound that brings the peer's SR and CNAME: read what RTP
// is already waiting (it was sent before the SR), build a report so that
// the statistics about the peer are computed, and keep what we know.
void onRtcp(RtcpSessionHandle session, void *context, uint32_t ssrc) {
    auto *state = static_cast<Receiving *>(context);
    if (state->snapshotTaken || ssrc != kGstSsrc) return;
    RtcpSourceInfo info{};
    if (rtcpGetSourceInfo(session, ssrc, &info) != 0 || info.senderInfo.packetCount == 0 || info.cname[0] == 0) return;
    readAll(state);
    uint8_t report[1470];
    RtcpBuffer buffer{sizeof report, report};
    rtcpCreateRTCPPacket(session, &buffer);
    rtcpGetSourceInfo(session, ssrc, &state->atFirstSr);
    state->packetsAtFirstSr = state->packets;
    state->lastSeqAtFirstSr = state->lastSeq;
    state->lastTimestampAtFirstSr = state->lastTimestamp;
    state->ourTimeAtFirstSr = ntpTimeNow();
    state->snapshotTaken = true;
}

TEST_F(GStreamerPeer, ItsSrCnameAndLosslessStreamShowInOurSourceInfo) {
    PEER_REQUIRE_TOOL("gst-launch-1.0", "gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good");
    openPair("qel-rx@127.0.0.1");
    Receiving state;
    state.rtp = rtp;
    rtpSetEventHandler(rtp, onRtp, &state);
    ASSERT_EQ(rtcpSetRTCPRecvEventHandler(rtcp, onRtcp, &state), 0);

    const std::string out = dir.file("sender.out");
    const std::string err = dir.file("sender.err");
    Child sender({gstLaunch(), "-e", "rtpbin", "name=rb",
                  "sdes=application/x-rtp-source-sdes,cname=(string)\"gsttx@127.0.0.1\"",
                  "audiotestsrc", "is-live=true", "num-buffers=400", "samplesperbuffer=160", "!",
                  "audio/x-raw,rate=8000,channels=1", "!", "mulawenc", "!", "rtppcmupay", "pt=0",
                  "ssrc=" + std::to_string(kGstSsrc), "!", "rb.send_rtp_sink_0",
                  "rb.send_rtp_src_0", "!", "udpsink", "host=127.0.0.1", "port=" + std::to_string(rtpPort),
                  "rb.send_rtcp_src_0", "!", "udpsink", "host=127.0.0.1", "port=" + std::to_string(rtcpPort),
                  "sync=false", "async=false"},
                 20, out, err);
    ASSERT_TRUE(sender.started());

    const auto deadline = Clock::now() + std::chrono::seconds(15);
    while (!state.snapshotTaken && Clock::now() < deadline) QelSelectRunOnce(50);
    sender.interrupt();
    sender.wait(5);
    ASSERT_TRUE(state.snapshotTaken) << "no SR with a CNAME from GStreamer within 15 s\n"
                                     << readFile(out) << readFile(err);

    const RtcpSourceInfo &peer = state.atFirstSr;
    EXPECT_EQ(peer.isSelf, 0u);
    EXPECT_EQ(std::string(peer.cname), "gsttx@127.0.0.1");
    // Its SR: whole 20 ms packets, a wall-clock NTP time, an RTP time near
    // the last packet's.
    EXPECT_EQ(peer.senderInfo.octetCount, peer.senderInfo.packetCount * kPcmuPayload);
    const auto ourSeconds = static_cast<int64_t>(state.ourTimeAtFirstSr >> 32);
    EXPECT_NEAR(static_cast<double>(peer.senderInfo.ntpMsw), static_cast<double>(ourSeconds), 5.0);
    EXPECT_NEAR(static_cast<double>(static_cast<int32_t>(peer.senderInfo.rtpTimestamp - state.lastTimestampAtFirstSr)),
                0.0, 8000.0);
    EXPECT_EQ(peer.reportToSource.lastSr, (peer.senderInfo.ntpMsw << 16) | (peer.senderInfo.ntpLsw >> 16));

    // Every packet its SR counts reached us (its count may include one or
    // two still on their way out of its sink), and nothing else came.
    EXPECT_GE(state.packetsAtFirstSr + 2, peer.senderInfo.packetCount);
    EXPECT_LE(state.packetsAtFirstSr, peer.senderInfo.packetCount + 10);
    EXPECT_EQ(state.otherSsrcs, 0u);
    // Our statistics about it: no loss, its highest sequence number, a
    // loopback's jitter (timestamp units of 1/8000 s).
    EXPECT_EQ(peer.reportToSource.fractionLost, 0u);
    EXPECT_EQ(peer.reportToSource.cumulativeLost, 0u);
    EXPECT_EQ(peer.reportToSource.extendedHighestSeq & 0xFFFF, state.lastSeqAtFirstSr);
    EXPECT_LT(peer.reportToSource.jitter, 400u);
}

// ---- We send, GStreamer receives and reports -------------------------------

struct Sending {
    RtcpSessionHandle rtcp = nullptr;
    uint32_t ourSsrc = 0;
    uint32_t streamStart = 0;  // middle 32 bits of the NTP time before our first packet
    uint32_t reportArrival = 0;
    uint32_t reportsFromPeer = 0;
    bool haveReportWithLsr = false;
    uint32_t peerSsrc = 0;
    RtcpReportBlock block{};
    RtcpSourceInfo peerInfo{};
};

// Keeps the first report block about us that answers one of our SRs.
void onPeerReport(RtcpSessionHandle session, void *context, uint32_t ssrc) {
    auto *state = static_cast<Sending *>(context);
    if (ssrc == state->ourSsrc || state->haveReportWithLsr) return;
    ++state->reportsFromPeer;
    QelLockGet(&session->lock);
    const RtcpParticipant *entry = findParticipant(session, ssrc);
    const RtcpReportBlock block = entry != nullptr ? entry->reportFromSource : RtcpReportBlock{};
    QelLockRelease(&session->lock);
    if (block.lastSr == 0) return;
    state->reportArrival = ntpMiddle32(ntpTimeNow());
    state->haveReportWithLsr = true;
    state->peerSsrc = ssrc;
    state->block = block;
    rtcpGetSourceInfo(session, ssrc, &state->peerInfo);
}

TEST_F(GStreamerPeer, ItsReceiverReportsOnOurStreamSayNoLossOurSsrcAndOurSrTime) {
    PEER_REQUIRE_TOOL("gst-launch-1.0", "gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good");
    openPair("qel-tx@127.0.0.1");
    const uint16_t peerRtpPort = freeUdpPort();
    uint16_t peerRtcpPort = freeUdpPort();
    while (peerRtcpPort == peerRtpPort) peerRtcpPort = freeUdpPort();

    const std::string out = dir.file("receiver.out");
    const std::string err = dir.file("receiver.err");
    Child receiver({gstLaunch(), "-e", "rtpbin", "name=rb",
                    "udpsrc", "address=127.0.0.1", "port=" + std::to_string(peerRtpPort),
                    "caps=application/x-rtp,media=audio,clock-rate=8000,encoding-name=PCMU,payload=0", "!",
                    "rb.recv_rtp_sink_0",
                    "udpsrc", "address=127.0.0.1", "port=" + std::to_string(peerRtcpPort), "!", "rb.recv_rtcp_sink_0",
                    "rb.", "!", "rtppcmudepay", "!", "mulawdec", "!", "fakesink",
                    "rb.send_rtcp_src_0", "!", "udpsink", "host=127.0.0.1", "port=" + std::to_string(rtcpPort),
                    "sync=false", "async=false"},
                   40, out, err);
    ASSERT_TRUE(receiver.started());
    ASSERT_TRUE(waitForText(out, "PLAYING", 10)) << readFile(out) << readFile(err);

    Sending state;
    state.rtcp = rtcp;
    state.ourSsrc = rtpGetSSRC(rtp);
    ASSERT_EQ(rtcpSetRTCPRecvEventHandler(rtcp, onPeerReport, &state), 0);
    rtpSetRemoteAddress(rtp, kLoopback, peerRtpPort);
    rtcpSetRemoteAddress(rtcp, kLoopback, peerRtcpPort);  // reports every 5 s, as in a call

    uint8_t packet[12 + kPcmuPayload];
    std::vector<uint16_t> sentSeqs;
    const auto start = Clock::now();
    const auto deadline = start + std::chrono::seconds(30);
    auto nextSend = start;
    uint32_t timestamp = 1000;
    state.streamStart = ntpMiddle32(ntpTimeNow());
    while (!state.haveReportWithLsr && Clock::now() < deadline) {
        if (Clock::now() >= nextSend) {
            std::memset(packet + 12, 0xFF, kPcmuPayload);  // mu-law silence
            RtpPacketInfo info{};
            info.timestamp = timestamp;
            info.dataOffset = 12;
            ASSERT_EQ(rtpPCMUPack(packet, sizeof packet, &info, nullptr), 0);
            ASSERT_EQ(rtpWrite(rtp, packet, sizeof packet, &info), 0);
            sentSeqs.push_back(info.sequenceNumber);
            timestamp += kPcmuPayload;
            nextSend += std::chrono::milliseconds(20);
        }
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(nextSend - Clock::now()).count();
        QelSelectRunOnce(static_cast<int32_t>(wait > 0 ? wait : 0));
    }
    rtcpStop(rtcp);
    receiver.interrupt();
    receiver.wait(5);
    ASSERT_TRUE(state.haveReportWithLsr) << state.reportsFromPeer << " reports from GStreamer, none answering our SR\n"
                                         << readFile(out) << readFile(err);

    EXPECT_EQ(state.block.ssrc, state.ourSsrc);
    EXPECT_EQ(state.block.lossWord >> 24, 0u) << "fraction lost";
    // GStreamer counts one packet fewer lost than RFC 3550 does: a lossless
    // stream reads -1 there, 0xFFFFFF in 24 bits.
    EXPECT_EQ(state.block.lossWord & 0xFFFFFF, 0xFFFFFFu) << "cumulative lost";
    EXPECT_EQ(state.peerInfo.reportFromSource.cumulativeLost, 0xFFFFFFu);
    const auto highest = static_cast<uint16_t>(state.block.extendedHighestSeq);
    EXPECT_NE(std::find(sentSeqs.begin(), sentSeqs.end(), highest), sentSeqs.end())
        << "its highest sequence number is one we sent";
    // Our SRs carry the time they were sent (PCMU's clock is implied), so
    // its LSR lies within our stream and the round trip it gives is a
    // loopback's: under 2 ms, in 1/65536 s.
    EXPECT_LE(state.block.lastSr - state.streamStart, state.reportArrival - state.streamStart)
        << "its LSR is a time of our stream";
    EXPECT_LT(state.block.delaySinceLastSr, 8u * 65536u) << "under the 5 s period and a margin";
    EXPECT_LT(state.reportArrival - state.block.lastSr - state.block.delaySinceLastSr, 2u * 65536u / 1000u)
        << "the round trip";
    EXPECT_LT(state.block.jitter, 400u);
    EXPECT_NE(std::string(state.peerInfo.cname), "") << "its SDES reached us too";
}

}  // namespace
