// Group membership and broadcast. Joining on the host's loopback sends
// nothing; traffic to a group or a broadcast address is sent only inside a
// network namespace that the test makes itself.
#include <poll.h>

#include <string>

#include "rtp_test_support.h"
#include "support/endpoint_fields.h"

namespace {

constexpr uint32_t kGroup = 0xEFFF2A01;            // 239.255.42.1
constexpr uint32_t kLoopbackBroadcast = 0x7FFFFFFF; // 127.255.255.255

class RtpGroupJoinTest : public RtpLoopbackTest {};

TEST_F(RtpGroupJoinTest, JoinsOnTheLocalAddressAndPassesCoreStatusesBack) {
    RtpSessionHandle session = rtpOpen(0, 0, 0);
    ASSERT_NE(session, nullptr);
    rtpSetRemoteAddress(session, kLoopback, 5004);
    EXPECT_EQ(rtpSetGroupAddress(session, kGroup), 0);
    // The kernel refuses a second membership of the same group on the same interface, and that
    // errno has to come through as a status.
    EXPECT_EQ(rtpSetGroupAddress(session, kGroup), QEL_STATUS_FROM_ERRNO(EADDRINUSE)) << "already a member";
    EXPECT_EQ(rtpSetGroupAddress(session, 0x7F000005), QEL_STATUS_FROM_ERRNO(EINVAL)) << "not a group";
    // The 0 lets no call pass first, so the very next join fails. A group not joined before is
    // used, so -71 cannot be confused with the duplicate's EADDRINUSE.
    QelFaultArm(QelFaultPoint::SocketJoinMulticastGroup, 0, -71);
    EXPECT_EQ(rtpSetGroupAddress(session, 0xEFFF2A02), -71);
    EXPECT_EQ(ipv4Of(session->remote), kLoopback) << "joining does not redirect sending";
    EXPECT_EQ(portOf(session->remote), 5004);
    rtpClose(session);
}

// The module started inside a namespace of its own, with one session bound
// to any address so that group and broadcast datagrams reach it.
class RtpNamespacedTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!ns_.entered()) GTEST_SKIP() << "cannot create a network namespace (needs root): " << ns_.error();
        ASSERT_TRUE(ns_.ready()) << ns_.error();
        const std::string routeError = ns_.routeMulticastOverLoopback();
        ASSERT_TRUE(routeError.empty()) << routeError;
        QelFaultReset();
        rtpSetLocalAddress(0);
        ASSERT_EQ(rtpInit(), 0);
        // TearDown also runs after a skip or a failed assertion in SetUp, so this records that
        // there is a started module to end.
        started_ = true;
        session_ = rtpOpen(0, 0, 0);
        ASSERT_NE(session_, nullptr);
        port_ = rtpGetPort(session_);
        rtpSetLocalAddress(kLoopback);  // the interface for joins
    }
    void TearDown() override {
        rtpClose(session_);
        if (started_) rtpEnd();
        rtpSetLocalAddress(0);
    }

    bool waiting(int timeoutMs) {
        pollfd ready{session_->socket.handle, POLLIN, 0};
        // A timeout gives 0 and an error -1, both false. The datagram stays queued for the read
        // that follows.
        return poll(&ready, 1, timeoutMs) == 1;
    }
    int32_t read(RtpPacketInfo *info) {
        // 12345 is a status that no test here expects, so a datagram that never came cannot pass
        // for one that was dropped.
        if (!waiting(2000)) return 12345;
        uint8_t buffer[1500];
        return rtpRead(session_, buffer, sizeof buffer, info);
    }
    int32_t write(uint32_t timestamp) {
        uint8_t packet[172] = {};
        RtpPacketInfo info{};
        info.dataOffset = 12;
        info.timestamp = timestamp;
        return rtpWrite(session_, packet, sizeof packet, &info);
    }

    // Constructed with the fixture, before SetUp opens a socket: a socket stays in the network
    // namespace it was created in.
    NetworkNamespace ns_;
    bool started_ = false;
    RtpSessionHandle session_ = nullptr;
    uint16_t port_ = 0;
};

TEST_F(RtpNamespacedTest, GroupTrafficArrivesAfterTheJoinAndOurOwnCopyIsDropped) {
    PeerSocket peer;
    // Flipping the lowest bit gives an SSRC certain to differ from ours, so this packet cannot be
    // taken for our own.
    const std::vector<uint8_t> packet = rtpPacket(0x80, 0, 1, 777, rtpGetSSRC(session_) ^ 1u);
    peer.sendTo(packet, port_, kGroup);
    EXPECT_FALSE(waiting(100)) << "not a member yet";

    ASSERT_EQ(rtpSetGroupAddress(session_, kGroup), 0);
    peer.sendTo(packet, port_, kGroup);
    RtpPacketInfo info{};
    ASSERT_EQ(read(&info), 0);
    EXPECT_EQ(info.timestamp, 777u);

    rtpSetRemoteAddress(session_, kGroup, port_);
    ASSERT_EQ(write(888), 0);
    // Cleared so that the length of 172 can only come from this read, which shows that RTP_ERROR
    // stands for a datagram received and then dropped.
    info = RtpPacketInfo{};
    EXPECT_EQ(read(&info), RTP_ERROR) << "our packet coming back from the group";
    EXPECT_EQ(info.length, 172);
}

TEST_F(RtpNamespacedTest, BroadcastIsEnabledAndOurOwnCopyIsDropped) {
    rtpSetRemoteAddress(session_, kLoopbackBroadcast, port_);
    ASSERT_EQ(write(5), 0) << "a socket without broadcast enabled is refused here";
    RtpPacketInfo info{};
    EXPECT_EQ(read(&info), RTP_ERROR) << "our broadcast coming back";

    // A filter that dropped every broadcast would pass the first half. A second session sending to
    // the same port shows that the sender decides.
    RtpSessionHandle other = rtpOpen(0, 0, 0);
    ASSERT_NE(other, nullptr);
    rtpSetRemoteAddress(other, kLoopbackBroadcast, port_);
    uint8_t packet[172] = {};
    RtpPacketInfo sent{};
    sent.dataOffset = 12;
    sent.timestamp = 6;
    ASSERT_EQ(rtpWrite(other, packet, sizeof packet, &sent), 0);
    info = RtpPacketInfo{};
    ASSERT_EQ(read(&info), 0) << "another session's broadcast";
    EXPECT_EQ(info.ssrc, rtpGetSSRC(other));
    rtpClose(other);
}

}  // namespace
