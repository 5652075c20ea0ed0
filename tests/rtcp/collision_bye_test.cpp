// The BYE after an SSRC collision, as a host handles the collision: it
// notices it, draws a new SSRC for the RTP session (rtpRegenSSRC) and gives
// it to the RTCP session (rtcpSetSSRC), before or after the next report.
#include <cstdint>
#include <vector>

#include "report_fixture.h"
#include "session_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;
using rtcptest::be32;

constexpr uint32_t kRtcpBye = 0x81CB0001;  // one SSRC, length 1

// The packet types and the SSRC word of each packet of a compound.
struct Packet {
    uint32_t type;
    uint32_t ssrc;
};

std::vector<Packet> packetsOf(const Bytes &compound) {
    std::vector<Packet> packets;
    for (size_t at = 0; at + 8 <= compound.size(); at += 4 * (1 + (be32(compound, at) & 0xFFFF)))
        packets.push_back({(be32(compound, at) >> 16) & 0xFF, be32(compound, at + 4)});
    return packets;
}

class CollisionBye : public AttachedRtcpTest {
protected:
    void SetUp() override {
        AttachedRtcpTest::SetUp();
        if (HasFatalFailure()) return;
        oldSsrc = rtpGetSSRC(rtp);
    }

    void sendMedia() {
        uint8_t packet[12 + 160] = {};
        RtpPacketInfo info{};
        info.dataOffset = 12;
        ASSERT_EQ(rtpWrite(rtp, packet, sizeof packet, &info), 0);
        peer.drain();
    }

    // Another host's stream arriving with our SSRC, as rtpReadEx accounts it.
    void collide() { ASSERT_EQ(rtcpRTPPacketRecv(rtcp, rtpGetSSRC(rtp), 0, 0, 1), RTCP_ERROR_SSRC_COLLISION); }

    void takeNewSsrc() {
        ASSERT_NE(rtpRegenSSRC(rtp), oldSsrc);
        ASSERT_EQ(rtcpSetSSRC(rtcp, rtpGetSSRC(rtp)), 0);
    }

    Bytes report() {
        Bytes out(1470);
        RtcpBuffer buffer{static_cast<int32_t>(out.size()), out.data()};
        EXPECT_EQ(rtcpCreateRTCPPacket(rtcp, &buffer), 0);
        out.resize(static_cast<size_t>(buffer.length));
        return out;
    }

    uint32_t oldSsrc = 0;
};

TEST_F(CollisionBye, NewSsrcBeforeTheReportStillSendsTheByeForTheOldOne) {
    collide();
    EXPECT_EQ(rtcpCheckSSRCCollision(rtcp), 1);
    takeNewSsrc();
    EXPECT_EQ(rtcpCheckSSRCCollision(rtcp), 0) << "the new SSRC ends the collision for the host";
    sendMedia();
    const uint32_t newSsrc = rtpGetSSRC(rtp);

    const Bytes first = report();
    const std::vector<Packet> packets = packetsOf(first);
    ASSERT_EQ(packets.size(), 3u);
    EXPECT_EQ(packets[0].type, 200u);
    EXPECT_EQ(packets[0].ssrc, newSsrc) << "the SR is the new SSRC's";
    EXPECT_EQ(packets[1].type, 202u);
    EXPECT_EQ(packets[1].ssrc, newSsrc) << "so is the SDES";
    EXPECT_EQ(be32(first, first.size() - 8), kRtcpBye);
    EXPECT_EQ(packets[2].ssrc, oldSsrc) << "the BYE is the old SSRC's";

    EXPECT_EQ(packetsOf(report()).size(), 2u) << "one BYE per collision";
}

TEST_F(CollisionBye, NewSsrcAfterTheReportLeavesTheOneByeThatWentOut) {
    collide();
    const std::vector<Packet> first = packetsOf(report());
    ASSERT_EQ(first.size(), 3u);
    EXPECT_EQ(first[2].type, 203u);
    EXPECT_EQ(first[2].ssrc, oldSsrc);
    EXPECT_EQ(rtcpCheckSSRCCollision(rtcp), 1) << "pending until the host takes a new SSRC";

    takeNewSsrc();
    sendMedia();
    const std::vector<Packet> next = packetsOf(report());
    ASSERT_EQ(next.size(), 2u);
    EXPECT_EQ(next[0].ssrc, rtpGetSSRC(rtp));
    EXPECT_EQ(rtcpCheckSSRCCollision(rtcp), 0);
}

TEST_F(CollisionBye, CollisionOfTheNewSsrcSendsAByeForIt) {
    collide();
    takeNewSsrc();
    EXPECT_EQ(packetsOf(report()).back().ssrc, oldSsrc);
    const uint32_t newSsrc = rtpGetSSRC(rtp);
    collide();
    const std::vector<Packet> again = packetsOf(report());
    ASSERT_EQ(again.size(), 3u);
    EXPECT_EQ(again[2].type, 203u);
    EXPECT_EQ(again[2].ssrc, newSsrc);
}

}  // namespace
