// RTCP on the RTP port against independent peers on 127.0.0.1:
// - tshark decodes our media and our reports, sent from and to one port,
//   each as what it is, with no malformed packet;
// - GStreamer's rtpbin sends its RTP and its RTCP to our one port: the reads
//   give RTP_ERROR_RTCP for its reports, which reach the RTCP session (its
//   SR and CNAME), and every datagram read as media is its media.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "peer_process.h"
#include "qelrtp.h"
#include "rtcp/rtcp_session.h"

namespace {

using namespace peer;

// The fixture opens one RTP session with RTCP multiplexed onto its port, and both tests drive that
// session. The first test writes media and fires reports by hand, then compares the capture row by
// row, so the order of sending is part of what it checks. The second installs a read handler
// before starting the sender, then turns the event loop until the handler's counters and the RTCP
// session's source info both show the peer. The handler's state lives on the test's stack, so
// teardown detaches the handler before closing the session.
constexpr uint32_t kGstSsrc = 305419896;  // 0x12345678, set on its payloader

using Clock = std::chrono::steady_clock;

class RtcpMuxPeer : public ::testing::Test {
protected:
    // A failed assertion here skips the test body, but TearDown still runs, which is why it checks
    // rtp for null.
    void SetUp() override {
        ASSERT_EQ(rtpInit(), 0);
        ASSERT_EQ(rtcpInit(), 0);
        ASSERT_TRUE(dir.valid());
        rtp = rtpOpenEx(0, 0, 0, "mux@127.0.0.1");
        ASSERT_NE(rtp, nullptr);
        ASSERT_EQ(rtpSetRtcpMux(rtp, 1), 0);
    }
    void TearDown() override {
        if (rtp != nullptr) {
            // By now the test body has returned and its Receiving is gone, so no callback may
            // reach that context while the session closes.
            rtpSetEventHandler(rtp, nullptr, nullptr);
            rtpClose(rtp);
        }
        rtcpEnd();
        rtpEnd();
    }
    TempDir dir;
    RtpSessionHandle rtp = nullptr;
};

// Sends 160 zero bytes of payload behind 12 bytes of header room. The sequence number is read back
// from info after the write, as the caller needs it for the expected rows.
int32_t writeMedia(RtpSessionHandle session, uint32_t timestamp, uint16_t *sequence) {
    uint8_t packet[12 + 160] = {};
    RtpPacketInfo info{};
    info.dataOffset = 12;
    info.timestamp = timestamp;
    const int32_t status = rtpWrite(session, packet, sizeof packet, &info);
    *sequence = info.sequenceNumber;
    return status;
}

TEST_F(RtcpMuxPeer, TsharkDecodesMediaAndReportsOnTheOnePort) {
    PEER_REQUIRE_TOOL("tshark", "tshark");
    const uint16_t port = freeUdpPort();
    rtpSetRemoteAddress(rtp, kLoopback, port);
    RtcpSessionHandle rtcp = rtpGetRTCPSession(rtp);

    // Capturing must be ready before the first write, or early rows would be missing. The 7
    // matches what the loop sends: five media packets and two reports.
    TsharkCapture capture(dir, port, 7, "rtp");
    ASSERT_TRUE(capture.ready()) << capture.errors();
    std::vector<std::string> sequences;
    uint16_t sequence = 0;
    for (uint32_t i = 0; i < 5; ++i) {
        ASSERT_EQ(writeMedia(rtp, 160 * i, &sequence), 0);
        sequences.push_back(std::to_string(sequence));
        // An SR after the third packet and after the fifth, each counting what went before.
        if (i == 2 || i == 4) {
            // Calling the timer's callback directly puts each report at a known place among the
            // media instead of waiting for the period to elapse.
            EXPECT_EQ(rtcpReportTimerCallback(rtcp), 1);
        }
    }
    ASSERT_TRUE(capture.finish()) << capture.errors();

    int status = -1;
    // A compound report holds several RTCP packets in one datagram; joining repeated values with a
    // semicolon keeps it on one row, as in 200;202 for SR and SDES.
    const std::string out = capture.read(
        {"-T", "fields", "-E", "separator=|", "-E", "occurrence=a", "-E", "aggregator=;", "-e", "udp.srcport", "-e",
         "_ws.col.Protocol", "-e", "rtp.p_type", "-e", "rtp.seq", "-e", "rtp.ssrc", "-e", "rtcp.pt", "-e",
         "rtcp.senderssrc", "-e", "rtcp.sender.packetcount", "-e", "rtcp.sdes.text", "-e", "rtcp.length_check"},
        &status);
    ASSERT_EQ(status, 0) << out;
    const std::string ours = std::to_string(rtpGetPort(rtp));
    char ssrc[16];
    // Padded to eight digits to match tshark's form, so an SSRC with leading zeros still compares
    // equal.
    std::snprintf(ssrc, sizeof ssrc, "0x%08x", rtpGetSSRC(rtp));
    std::vector<std::string> rows;
    for (const std::string &line : split(out, '\n'))
        if (!line.empty() && line.rfind("[stderr]", 0) != 0) rows.push_back(line);
    // Ten columns in the order of the -e options. Media rows leave the last five empty, and report
    // rows leave the three rtp ones empty.
    const std::vector<std::string> expected = {
        ours + "|RTP|0|" + sequences[0] + "|" + ssrc + "|||||",
        ours + "|RTP|0|" + sequences[1] + "|" + ssrc + "|||||",
        ours + "|RTP|0|" + sequences[2] + "|" + ssrc + "|||||",
        ours + "|RTCP||||200;202|" + ssrc + "|3|mux@127.0.0.1|1",
        ours + "|RTP|0|" + sequences[3] + "|" + ssrc + "|||||",
        ours + "|RTP|0|" + sequences[4] + "|" + ssrc + "|||||",
        ours + "|RTCP||||200;202|" + ssrc + "|5|mux@127.0.0.1|1",
    };
    EXPECT_EQ(rows, expected);

    const std::string flagged = capture.flaggedFrames(&status);
    EXPECT_EQ(status, 0) << flagged;
    EXPECT_EQ(flagged, "") << "tshark flagged a datagram";
}

struct Receiving {
    RtpSessionHandle rtp = nullptr;
    uint32_t media = 0;
    uint32_t rtcpReads = 0;
    uint32_t strangers = 0;  // read as media but not its PCMU stream
};

// Reads until the socket would block, with a cap of 1000 reads so that a steady stream can't hold
// the event loop.
void onReadable(RtpSessionHandle session, void *context) {
    auto *state = static_cast<Receiving *>(context);
    uint8_t buffer[1500];
    for (int i = 0; i < 1000; ++i) {
        RtpPacketInfo info{};
        // The arrival time is given as 0 because this test checks no jitter.
        const int32_t result = rtpReadEx(session, buffer, sizeof buffer, 0, &info);
        if (result == QEL_ERROR_WOULD_BLOCK) return;
        // Counted here, a report then leaves through the next line, so it adds to neither media
        // nor strangers.
        if (result == RTP_ERROR_RTCP) ++state->rtcpReads;
        if (result != 0) continue;
        if (info.ssrc == kGstSsrc && info.payloadType == 0) {
            ++state->media;
        } else {
            ++state->strangers;
        }
    }
}

TEST_F(RtcpMuxPeer, GStreamersReportsOnTheRtpPortAreNotMedia) {
    PEER_REQUIRE_TOOL("gst-launch-1.0", "gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good");
    RtcpSessionHandle rtcp = rtpGetRTCPSession(rtp);
    const std::string port = std::to_string(rtpGetPort(rtp));
    Receiving state;
    rtpSetEventHandler(rtp, onReadable, &state);

    const std::string out = dir.file("sender.out");
    const std::string err = dir.file("sender.err");
    // Both sinks aim at the same port. 160 samples at 8000 Hz make 20 ms, so 400 buffers last 8 s.
    Child sender({findTool("gst-launch-1.0"), "-e", "rtpbin", "name=rb",
                  "sdes=application/x-rtp-source-sdes,cname=(string)\"gsttx@127.0.0.1\"", "audiotestsrc",
                  "is-live=true", "num-buffers=400", "samplesperbuffer=160", "!", "audio/x-raw,rate=8000,channels=1",
                  "!", "mulawenc", "!", "rtppcmupay", "pt=0", "ssrc=" + std::to_string(kGstSsrc), "!",
                  "rb.send_rtp_sink_0", "rb.send_rtp_src_0", "!", "udpsink", "host=127.0.0.1", "port=" + port,
                  "rb.send_rtcp_src_0", "!", "udpsink", "host=127.0.0.1", "port=" + port, "sync=false",
                  "async=false"},
                 20, out, err);
    ASSERT_TRUE(sender.started());

    RtcpSourceInfo peer{};
    // Each call that gets past the counter refreshes peer, which the checks below read. The SR and
    // the CNAME must both have arrived.
    const auto heard = [&] {
        return state.rtcpReads > 0 && rtcpGetSourceInfo(rtcp, kGstSsrc, &peer) == 0 &&
               peer.senderInfo.packetCount > 0 && peer.cname[0] != 0;
    };
    const auto deadline = Clock::now() + std::chrono::seconds(15);
    while (!heard() && Clock::now() < deadline) QelSelectRunOnce(50);
    // The sender is stopped before the assertion, so its output files can go into the failure
    // message.
    sender.interrupt();
    sender.wait(5);
    ASSERT_TRUE(heard()) << "no SR from GStreamer on the RTP port within 15 s\n" << readFile(out) << readFile(err);

    EXPECT_STREQ(peer.cname, "gsttx@127.0.0.1");
    EXPECT_EQ(peer.senderInfo.octetCount, peer.senderInfo.packetCount * 160u);
    EXPECT_GT(state.media, 0u);
    EXPECT_EQ(state.strangers, 0u) << "a report was read as media";
    uint32_t ssrc = 0;
    // The peer must come first and the next step must fail, so a second participant would be
    // caught.
    const int32_t first = rtcpGetEnumFirst(rtcp, &ssrc);
    EXPECT_EQ(ssrc, kGstSsrc);
    EXPECT_LT(rtcpGetEnumNext(rtcp, first, &ssrc), 0) << "its reports made no participant of their own";
}

}  // namespace
