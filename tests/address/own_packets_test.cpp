// Our own packets coming back over IPv6 and over a dual-stack socket: RTP
// and RTCP sessions recognise them by the host's IPv6 addresses, and an
// IPv4-mapped source by the host's IPv4 ones. Without the host's IPv6
// addresses in the table, the same datagrams read as another host's
// collision, which shows it is the table that tells them apart.
#include <cstring>
#include <string>

#include "address_fixture.h"

namespace {

constexpr uint32_t kOtherSsrc = 0x0BADF00D;

// Gives each test the real address tables to start from and lets it empty their IPv6 part. The
// tables belong to the modules, not to a session, so a change reaches every session at once.
class OwnPackets : public AddressTest {
protected:
    void SetUp() override {
        AddressTest::SetUp();
        // RTP and RTCP each keep a table of their own, so both are saved. The copies come after
        // the base SetUp, once the modules have started.
        std::memcpy(savedRtp_, rtpModule.localIpTable.ipv6, sizeof savedRtp_);
        std::memcpy(savedRtcp_, rtcpModule.localIpTable.ipv6, sizeof savedRtcp_);
        ASSERT_TRUE(QelHostAddressTableHoldsSource(&rtpModule.localIpTable, asSockaddr(socketAddress("::1", 1))))
            << "the first start read ::1 among the host's addresses";
    }
    void TearDown() override {
        // Puts the addresses back before the modules stop. Otherwise a test that emptied the
        // tables would change what later tests recognise as their own.
        std::memcpy(rtpModule.localIpTable.ipv6, savedRtp_, sizeof savedRtp_);
        std::memcpy(rtcpModule.localIpTable.ipv6, savedRtcp_, sizeof savedRtcp_);
        AddressTest::TearDown();
    }
    static void forgetHostIpv6Addresses() {
        // Only the IPv6 entries are cleared, so IPv4 sources are still recognised as before.
        std::memset(rtpModule.localIpTable.ipv6, 0, sizeof rtpModule.localIpTable.ipv6);
        std::memset(rtcpModule.localIpTable.ipv6, 0, sizeof rtcpModule.localIpTable.ipv6);
    }

private:
    in6_addr savedRtp_[kQelHostAddressTableSize];
    in6_addr savedRtcp_[kQelHostAddressTableSize];
};

// One datagram and what should come of it: status is the result of the read, collision what the
// RTCP session reports afterwards.
struct RtpCase {
    const char *name;
    const char *sessionAddress;
    const char *senderAddress;
    bool ownSsrc;
    bool tableKnowsIpv6;
    int32_t status;
    int32_t collision;
};

TEST_F(OwnPackets, RtpWithOurSsrcFromOneOfOurAddressesIsDropped) {
    // The case that empties the tables has to stay last, since nothing refills them before
    // TearDown. An "ours over IPv6" case after it would read 0 with a collision instead of
    // RTP_ERROR without one.
    const RtpCase cases[] = {
        {"ours over IPv6", "::1", "::1", true, true, RTP_ERROR, 0},
        {"ours, IPv4 into a dual-stack socket", "::", "127.0.0.1", true, true, RTP_ERROR, 0},
        {"ours over IPv6 into a dual-stack socket", "::", "::1", true, true, RTP_ERROR, 0},
        {"another source over IPv6", "::1", "::1", false, true, 0, 0},
        {"our SSRC from a host we do not know", "::1", "::1", true, false, 0, 1},
    };
    for (const RtpCase &c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.tableKnowsIpv6) forgetHostIpv6Addresses();
        const sockaddr_storage local = socketAddress(c.sessionAddress, 0);
        RtpSessionHandle session = rtpOpenAt(asSockaddr(local), 0, 0, "own@packets");
        ASSERT_NE(session, nullptr);
        // The sender is another socket on a port of its own, so a drop here shows that the host
        // address is enough and the port need not match.
        Peer sender(c.senderAddress);
        const uint32_t ssrc = c.ownSsrc ? rtpGetSSRC(session) : kOtherSsrc;
        sender.sendTo(rtpPacketBytes(1, ssrc), socketAddress(c.senderAddress, portOf(localOf(session))));
        RtpPacketInfo info{};
        sockaddr_storage from{};
        EXPECT_EQ(readFromWithin(session, &info, &from), c.status);
        // Holds for the dropped packets too: the read gives the source even when it returns
        // RTP_ERROR.
        EXPECT_EQ(addressText(from), addressText(sender.local()));
        EXPECT_EQ(rtcpCheckSSRCCollision(rtpGetRTCPSession(session)), c.collision);
        rtpClose(session);
    }
}

// The session reports to itself; its reports come back to its own socket.
class OwnReports : public OwnPackets {
protected:
    void SetUp() override {
        OwnPackets::SetUp();
        const sockaddr_storage local = socketAddress("::1", 0);
        session_ = rtpOpenAt(asSockaddr(local), 0, 0, "own@reports");
        ASSERT_NE(session_, nullptr);
        rtcp_ = rtpGetRTCPSession(session_);
        ASSERT_EQ(rtcpSetRTCPRecvEventHandler(rtcp_, &OwnReports::onReceive, this), 0);
    }
    void TearDown() override {
        // The handler's context is this fixture, so it comes off before the session closes. The
        // handle is still null if the open in SetUp failed.
        if (rtcp_ != nullptr) rtcpSetRTCPRecvEventHandler(rtcp_, nullptr, nullptr);
        rtpClose(session_);
        OwnPackets::TearDown();
    }
    static void onReceive(RtcpSessionHandle, void *context, uint32_t) { ++static_cast<OwnReports *>(context)->handled_; }
    uint32_t reportsBuilt() {
        // The count belongs to the RTCP session, so it is copied out under that session's lock.
        QelLockGet(&rtcp_->lock);
        const uint32_t built = rtcp_->reportsBuilt;
        QelLockRelease(&rtcp_->lock);
        return built;
    }

    RtpSessionHandle session_ = nullptr;
    RtcpSessionHandle rtcp_ = nullptr;
    int handled_ = 0;
};

TEST_F(OwnReports, OurReportsComingBackOverIpv6AreNotTakenIn) {
    ASSERT_EQ(rtcpSetRemote(rtcp_, asSockaddr(localOf(rtcp_))), 0);
    // That nothing was handled means little until reports have really gone out. Four are built
    // first, and the extra rounds below let the last of them come back.
    ASSERT_TRUE(runEngineUntil([&] { return reportsBuilt() >= 4; }));
    for (int round = 0; round < 5; ++round) QelSelectRunOnce(10);
    EXPECT_EQ(handled_, 0);
    EXPECT_EQ(rtcpCheckSSRCCollision(rtcp_), 0);
    sockaddr_storage from{};
    // A dropped report leaves no trace as the last source either, so there is still none to give.
    EXPECT_EQ(rtcpGetLastSource(rtcp_, &from), QEL_ERROR_NOT_FOUND);
}

TEST_F(OwnReports, WithoutTheHostsIpv6AddressesTheyReadAsACollision) {
    // The session is already open by now, yet clearing the tables still changes the outcome: they
    // are consulted as reports arrive, not copied at the open.
    forgetHostIpv6Addresses();
    ASSERT_EQ(rtcpSetRemote(rtcp_, asSockaddr(localOf(rtcp_))), 0);
    ASSERT_TRUE(runEngineUntil([&] { return rtcpCheckSSRCCollision(rtcp_) == 1; }));
    sockaddr_storage from{};
    EXPECT_EQ(rtcpGetLastSource(rtcp_, &from), 0);
    // The source is the session's own RTCP socket. With its address forgotten, the report is taken
    // in and remembered like one from a stranger.
    EXPECT_EQ(addressText(from), addressText(localOf(rtcp_)));
}

}  // namespace
