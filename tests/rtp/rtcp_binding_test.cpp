// An RTP session with its RTCP session attached: opening the pair, the
// accounting of what is sent and received, collisions against the
// own-packet filter, and who closes the RTCP session.
#include <string>

#include "rtp_test_support.h"

namespace {

class RtpRtcpBindingTest : public RtpLoopbackTest {
protected:
    void SetUp() override {
        // RTP starts before RTCP, and TearDown ends them in the reverse order.
        RtpLoopbackTest::SetUp();
        ASSERT_EQ(rtcpInitEx(kLoopback), 0);
        rtcpStarted_ = true;
    }
    void TearDown() override {
        if (rtcpStarted_) rtcpEnd();
        RtpLoopbackTest::TearDown();
    }

    // The sender information the RTCP session keeps about ourselves.
    static RtcpSourceSenderInfo ownSenderInfo(RtcpSessionHandle rtcp) {
        RtcpSourceInfo info{};
        // EXPECT is used because ASSERT returns without a value and so does not compile in a
        // function that returns one.
        EXPECT_EQ(rtcpGetSourceInfo(rtcp, rtcpGetSSRC(rtcp), &info), 0);
        return info.senderInfo;
    }

    static int32_t write172(RtpSessionHandle session, uint32_t timestamp) {
        // 12 bytes of RTP header and 160 of payload; the octet counts below advance by the 160.
        uint8_t packet[172] = {};
        RtpPacketInfo info{};
        info.dataOffset = 12;
        info.timestamp = timestamp;
        return rtpWrite(session, packet, sizeof packet, &info);
    }

    bool rtcpStarted_ = false;
};

// A port p that was free a moment ago, and p + 1 with it.
uint16_t freePortPair() {
    for (int attempt = 0; attempt < 20; ++attempt) {
        uint16_t port = 0;
        {
            // The inner scope closes the probe before portFree looks at the port, which would
            // otherwise be found taken by the probe itself.
            PeerSocket probe;
            port = probe.port();
        }
        // 65535 is left out because its successor wraps to 0 in 16 bits, which is no port to test.
        // Both ports can still be taken by another process before the caller opens them.
        if (port != 0 && port != 65535 && portFree(port) && portFree(static_cast<uint16_t>(port + 1))) return port;
    }
    // Zero tells the caller that 20 attempts found no pair.
    return 0;
}

TEST_F(RtpRtcpBindingTest, WithoutCnameItIsAPlainOpen) {
    RtpSessionHandle session = rtpOpenEx(0, 0, 0, nullptr);
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(rtpGetRTCPSession(session), nullptr);
    EXPECT_EQ(session->allocatedByLibrary, 1u);
    rtpClose(session);
}

TEST_F(RtpRtcpBindingTest, RtcpTakesTheNextPortUp) {
    const uint16_t port = freePortPair();
    ASSERT_NE(port, 0) << "no free pair of ports";
    RtpSessionHandle session = rtpOpenEx(port, 0, 0, "alice@127.0.0.1");
    ASSERT_NE(session, nullptr);
    ASSERT_NE(rtpGetRTCPSession(session), nullptr);
    EXPECT_EQ(rtpGetPort(session), port);
    // The sum is an int and cannot wrap here, since freePortPair never returns 65535.
    EXPECT_EQ(rtcpGetPort(rtpGetRTCPSession(session)), port + 1);
    rtpClose(session);
}

TEST_F(RtpRtcpBindingTest, PortZeroAndThe16BitWrapOfPort65535LetTheSystemChoose) {
    // 65535 + 1 is 65536, which is 0 in 16 bits, and binding to port 0 asks the system for a free
    // port. So both rows end with an RTCP port nobody named.
    for (uint16_t port : {uint16_t{0}, uint16_t{65535}}) {
        RtpSessionHandle session = rtpOpenEx(port, 0, 0, "alice@127.0.0.1");
        // Only the fixed port can be taken by someone else; a null session for port 0 falls
        // through to the assertion and fails.
        if (session == nullptr && port == 65535) GTEST_SKIP() << "port 65535 is in use on this machine";
        ASSERT_NE(session, nullptr) << "port " << port;
        const uint16_t rtcpPort = rtcpGetPort(rtpGetRTCPSession(session));
        EXPECT_NE(rtcpPort, 0) << "port " << port;
        // Compares two truth values: for 0 the actual port differs and both sides are false, for
        // 65535 the port is kept and both are true.
        EXPECT_EQ(rtpGetPort(session) == port, port != 0) << "port " << port;
        EXPECT_NE(rtpGetPort(session), 0);
        rtpClose(session);
    }
}

TEST_F(RtpRtcpBindingTest, FailedRtcpOpenLeavesNothingOpen) {
    // The baseline for the whole test: a socket left behind by any failed open below would raise
    // the count.
    const int fds = openDescriptorCount();
    // The length of an SDES item is a single byte, so 255 characters is the longest CNAME that
    // fits; both sides of that limit are tried.
    EXPECT_EQ(rtpOpenEx(0, 0, 0, std::string(256, 'c').c_str()), nullptr) << "a CNAME of 256 characters";
    EXPECT_EQ(openDescriptorCount(), fds);

    // The 1 lets the RTP socket be constructed before the fault strikes, so the failing open has a
    // socket to give back.
    QelFaultArm(QelFaultPoint::SocketConstruct, 1, -81);  // the second socket: RTCP's
    EXPECT_EQ(rtpOpenEx(0, 0, 0, "alice"), nullptr);
    // Shows that the null came from the armed fault and not from an earlier failure.
    EXPECT_TRUE(QelFaultFired());
    EXPECT_EQ(openDescriptorCount(), fds);

    RtpSessionHandle session = rtpOpenEx(0, 0, 0, std::string(255, 'c').c_str());
    EXPECT_NE(session, nullptr) << "255 characters fit";
    rtpClose(session);
    EXPECT_EQ(openDescriptorCount(), fds);
}

TEST_F(RtpRtcpBindingTest, BothSessionsStartWithOneSsrcAndOnlyRtcpSetSsrcRejoinsThem) {
    RtpSessionHandle session = rtpOpenEx(0, 0xAB000000, 0xFF000000, "alice");
    ASSERT_NE(session, nullptr);
    RtcpSessionHandle rtcp = rtpGetRTCPSession(session);
    EXPECT_EQ(rtcpGetSSRC(rtcp), rtpGetSSRC(session));
    const uint32_t first = rtpGetSSRC(session);
    uint32_t regenerated = rtpRegenSSRC(session);
    // A newly drawn SSRC may repeat the old one by chance, and the comparison with the RTCP
    // session would then prove nothing. Up to five more draws make that unlikely.
    for (int i = 0; i < 5 && regenerated == first; ++i) regenerated = rtpRegenSSRC(session);
    ASSERT_NE(regenerated, first);
    EXPECT_EQ(rtcpGetSSRC(rtcp), first) << "the RTCP session keeps its own";
    // Regenerating changes the RTP session alone, so the caller has to hand the new SSRC to the
    // RTCP session.
    rtcpSetSSRC(rtcp, regenerated);
    EXPECT_EQ(rtcpGetSSRC(rtcp), rtpGetSSRC(session));
    rtpClose(session);
}

TEST_F(RtpRtcpBindingTest, SuccessfulSendsCountPacketsAndPayloadOctets) {
    RtpSessionHandle session = rtpOpenEx(0, 0, 0, "alice");
    ASSERT_NE(session, nullptr);
    PeerSocket peer;
    rtpSetRemoteAddress(session, kLoopback, peer.port());
    RtcpSessionHandle rtcp = rtpGetRTCPSession(session);

    ASSERT_EQ(write172(session, 8000), 0);
    RtcpSourceSenderInfo sender = ownSenderInfo(rtcp);
    EXPECT_EQ(sender.packetCount, 1u);
    EXPECT_EQ(sender.octetCount, 160u);
    EXPECT_EQ(sender.rtpTimestamp, 8000u);

    // The next send fails with -91. Its timestamp of 8160 must not be recorded either, so all
    // three values stay at those of the first packet.
    QelFaultArm(QelFaultPoint::SocketSend, 0, -91);
    EXPECT_EQ(write172(session, 8160), -91);
    sender = ownSenderInfo(rtcp);
    EXPECT_EQ(sender.packetCount, 1u) << "a failed send is not counted";
    EXPECT_EQ(sender.octetCount, 160u);
    EXPECT_EQ(sender.rtpTimestamp, 8000u);

    // The failed packet leaves no trace in the totals: they go from 1 to 2 packets and from 160 to
    // 320 octets.
    ASSERT_EQ(write172(session, 8320), 0);
    sender = ownSenderInfo(rtcp);
    EXPECT_EQ(sender.packetCount, 2u);
    EXPECT_EQ(sender.octetCount, 320u);
    rtpClose(session);
}

TEST_F(RtpRtcpBindingTest, OnlyReadExAccountsAReceivedPacketToItsSource) {
    RtpSessionHandle receiver = rtpOpenEx(0, 0, 0, "bob");
    RtpSessionHandle sender = rtpOpen(0, 0, 0);
    ASSERT_NE(receiver, nullptr);
    ASSERT_NE(sender, nullptr);
    rtpSetRemoteAddress(sender, kLoopback, rtpGetPort(receiver));
    RtcpSessionHandle rtcp = rtpGetRTCPSession(receiver);
    RtcpSourceInfo source{};
    uint8_t buffer[1500];
    RtpPacketInfo info{};

    ASSERT_EQ(write172(sender, 100), 0);
    // The plain read delivers the packet, but the attached RTCP session does not learn of its
    // source.
    ASSERT_EQ(rtpRead(receiver, buffer, sizeof buffer, &info), 0);
    EXPECT_EQ(rtcpGetSourceInfo(rtcp, rtpGetSSRC(sender), &source), RTCP_ERROR_UNKNOWN_SOURCE);

    ASSERT_EQ(write172(sender, 260), 0);
    ASSERT_EQ(rtpReadEx(receiver, buffer, sizeof buffer, 300, &info), 0);
    EXPECT_EQ(info.ssrc, rtpGetSSRC(sender));
    EXPECT_EQ(rtcpGetSourceInfo(rtcp, rtpGetSSRC(sender), &source), 0);
    EXPECT_EQ(source.isSelf, 0u);
    EXPECT_EQ(rtcpCheckSSRCCollision(rtcp), 0);

    rtpClose(sender);
    rtpClose(receiver);
}

TEST_F(RtpRtcpBindingTest, OurSsrcFromAnotherHostIsACollisionFromOurOwnAddressItIsDropped) {
    struct {
        uint32_t sourceIp;
        // The same SSRC arrives in both rows and only the source address differs. The peer has a
        // port of its own, so the drop in the first row does not depend on the packet coming from
        // the session's port.
        int32_t result;
        int32_t collision;
    } const cases[] = {{kLoopback, RTP_ERROR, 0}, {kOtherLoopback, 0, 1}};
    for (const auto &c : cases) {
        // A new session for each row, so that a collision noted in one cannot show in the next.
        RtpSessionHandle session = rtpOpenEx(0, 0, 0, "carol");
        ASSERT_NE(session, nullptr);
        PeerSocket peer(c.sourceIp);
        peer.sendTo(rtpPacket(0x80, 0, 1, 2, rtpGetSSRC(session), std::vector<uint8_t>(160)), rtpGetPort(session));
        uint8_t buffer[1500];
        RtpPacketInfo info{};
        EXPECT_EQ(rtpReadEx(session, buffer, sizeof buffer, 10, &info), c.result) << std::hex << c.sourceIp;
        EXPECT_EQ(rtcpCheckSSRCCollision(rtpGetRTCPSession(session)), c.collision) << std::hex << c.sourceIp;
        rtpClose(session);
    }
}

TEST_F(RtpRtcpBindingTest, MalformedAndFailedReadsAreNotAccounted) {
    RtpSessionHandle session = rtpOpenEx(0, 0, 0, "dave");
    ASSERT_NE(session, nullptr);
    RtcpSessionHandle rtcp = rtpGetRTCPSession(session);
    PeerSocket peer;
    // 0x9F is version 2 with a CSRC count of 15, which claims 60 bytes of list after the header.
    peer.sendTo(rtpPacket(0x9F, 0, 1, 2, 0x5555), rtpGetPort(session));  // CSRC list past the end
    uint8_t buffer[1500];
    RtpPacketInfo info{};
    EXPECT_EQ(rtpReadEx(session, buffer, sizeof buffer, 10, &info), RTP_ERROR);
    peer.sendTo(rtpPacket(0x80, 0, 1, 2, 0x6666, std::vector<uint8_t>(160)), rtpGetPort(session));
    // The datagram has 172 bytes and the buffer is given as 100. The header with its SSRC would
    // fit, yet a cut packet must not add a source.
    EXPECT_EQ(rtpReadEx(session, buffer, 100, 10, &info), RTP_ERROR_TRUNCATED);
    // Nothing is sent for this read; the fault supplies its result.
    QelFaultArm(QelFaultPoint::SocketReceive, 0, -92);
    EXPECT_EQ(rtpReadEx(session, buffer, sizeof buffer, 10, &info), -92);
    uint32_t ssrc = 0;
    // An index of -1 means the enumeration found no entry, so neither 0x5555 nor 0x6666 was taken
    // in.
    EXPECT_EQ(rtcpGetEnumFirst(rtcp, &ssrc), -1) << "no participant was created";
    rtpClose(session);
}

// STUN requests and other strangers on an RTP port are datagrams of 12
// bytes or more too: rtpReadEx still returns them as rtpRead does, but only
// version 2 takes a place in the participant table.
TEST_F(RtpRtcpBindingTest, ReadExAccountsOnlyVersion2YetReturnsEveryVersion) {
    RtpSessionHandle session = rtpOpenEx(0, 0, 0, "grace");
    ASSERT_NE(session, nullptr);
    RtcpSessionHandle rtcp = rtpGetRTCPSession(session);
    PeerSocket peer;
    uint8_t buffer[1500];
    RtpPacketInfo info{};
    constexpr uint8_t kVersions[] = {0, 1, 3};
    // Each stranger has its own SSRC, so if they were accounted they would fill the table and
    // leave no room for the real source below.
    for (uint32_t stranger = 0; stranger < 60; ++stranger) {  // more than the table's 50 entries
        // The version is the top two bits of the first byte, giving 0x00, 0x40 and 0xC0 here;
        // version 2 would be 0x80.
        const auto byte0 = static_cast<uint8_t>(kVersions[stranger % 3] << 6);
        peer.sendTo(rtpPacket(byte0, 0, 1, 2, 0x51000000u + stranger, std::vector<uint8_t>(20)), rtpGetPort(session));
        ASSERT_EQ(rtpReadEx(session, buffer, sizeof buffer, 10, &info), 0) << "stranger " << stranger;
        EXPECT_EQ(info.ssrc, 0x51000000u + stranger);
    }
    uint32_t ssrc = 0;
    EXPECT_EQ(rtcpGetEnumFirst(rtcp, &ssrc), -1) << "no stranger was accounted";

    peer.sendTo(rtpPacket(0x80, 0, 1, 2, 0x600D600D, std::vector<uint8_t>(160)), rtpGetPort(session));
    ASSERT_EQ(rtpReadEx(session, buffer, sizeof buffer, 10, &info), 0);
    RtcpSourceInfo source{};
    EXPECT_EQ(rtcpGetSourceInfo(rtcp, 0x600D600D, &source), 0) << "the real source is tracked";
    rtpClose(session);
}

TEST_F(RtpRtcpBindingTest, CloseFromAnotherThreadWaitsForAReaderInReadEx) {
    const int fds = openDescriptorCount();
    RtpSessionHandle session = rtpOpenEx(0, 0, 0, "frank");
    ASSERT_NE(session, nullptr);
    {
        BlockedReader reader(session, true);
        // The close must find the reader already inside, or the wait would not be tested.
        ASSERT_TRUE(reader.blocked());
        EXPECT_EQ(rtpClose(session), 0);
        ASSERT_TRUE(reader.returned());
        EXPECT_EQ(reader.result(), RTP_ERROR_CLOSED);
    }
    // Counted after the block, when the reader object is gone as well.
    EXPECT_EQ(openDescriptorCount(), fds) << "both sockets closed";
}

TEST_F(RtpRtcpBindingTest, CloseClosesTheAttachedRtcpSessionUnlessItWasDetached) {
    const int fds = openDescriptorCount();
    RtpSessionHandle session = rtpOpen(0, 0, 0);
    RtcpSessionHandle rtcp = rtcpOpen(0x1234, 0, "erin");
    ASSERT_NE(session, nullptr);
    ASSERT_NE(rtcp, nullptr);
    EXPECT_EQ(rtpSetRTCPSession(session, rtcp), 0);
    EXPECT_EQ(rtpGetRTCPSession(session), rtcp);
    // The RTP session owns what is attached to it: this one close has to give back two
    // descriptors.
    EXPECT_EQ(rtpClose(session), 0);
    EXPECT_EQ(openDescriptorCount(), fds) << "both sockets closed";

    session = rtpOpen(0, 0, 0);
    rtcp = rtcpOpen(0x1234, 0, "erin");
    ASSERT_NE(session, nullptr);
    ASSERT_NE(rtcp, nullptr);
    rtpSetRTCPSession(session, rtcp);
    // Passing null detaches without closing, and ownership of the RTCP session returns to the
    // caller.
    EXPECT_EQ(rtpSetRTCPSession(session, nullptr), 0);
    EXPECT_EQ(rtpGetRTCPSession(session), nullptr);
    EXPECT_EQ(rtpClose(session), 0);
    EXPECT_EQ(openDescriptorCount(), fds + 1) << "the detached RTCP session stays open";
    // The handle still answers after the RTP session is gone, and the caller has to close it.
    EXPECT_EQ(rtcpGetSSRC(rtcp), 0x1234u);
    EXPECT_EQ(rtcpClose(rtcp), 0);
    EXPECT_EQ(openDescriptorCount(), fds);
}

}  // namespace
