// The address calls' refusals and edges: null and foreign arguments, an IPv6
// address for an IPv4 session, rtcpSetRemote stopping the reports, the
// source rtpReadFrom gives when nothing or too much arrived, and the last
// source before any compound.
#include <functional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "address_fixture.h"
#include "support/endpoint_fields.h"

namespace {

// Copies the remote while holding the session's lock and returns the copy, so that the checks read
// one whole endpoint and run with the lock released.
QelEndpoint underLockRemote(RtcpSession *session) {
    QelLockGet(&session->lock);
    const QelEndpoint remote = session->remote;
    QelLockRelease(&session->lock);
    return remote;
}

// One IPv4 and one IPv6 session on loopback, so that each test can pit an address of one family
// against a session of the other.
class AddressCalls : public AddressTest {
protected:
    void SetUp() override {
        AddressTest::SetUp();
        // Port 0 leaves the choice to the system, so runs side by side do not compete for a port.
        const sockaddr_storage ipv4Local = socketAddress("127.0.0.1", 0);
        const sockaddr_storage ipv6Local = socketAddress("::1", 0);
        ipv4 = rtpOpenAt(asSockaddr(ipv4Local), 0, 0, "ipv4@calls");
        ipv6 = rtpOpenAt(asSockaddr(ipv6Local), 0, 0, "ipv6@calls");
        ASSERT_TRUE(ipv4 != nullptr && ipv6 != nullptr);
    }
    void TearDown() override {
        // The sessions go first, because the base TearDown ends the modules they belong to.
        rtpClose(ipv4);
        rtpClose(ipv6);
        AddressTest::TearDown();
    }

    RtpSessionHandle ipv4 = nullptr;
    RtpSessionHandle ipv6 = nullptr;
};

// Runs every refused call from one table and then checks that the sessions kept the remotes they
// had before.
TEST_F(AddressCalls, BadArgumentsAreRefusedWithTheirStatus) {
    // A family that is neither IPv4 nor IPv6. It is expected to give QEL_ERROR_INVALID, while an
    // IPv6 address on an IPv4 session gives the errno status EAFNOSUPPORT.
    sockaddr_storage unix{};
    unix.ss_family = AF_UNIX;
    const sockaddr_storage ipv6Peer = socketAddress("::1", 5004);
    // A real multicast group, but it is used only in calls that must fail, so the test never joins
    // it.
    const sockaddr_storage ipv6Group = socketAddress("ff0e::1:2", 0);
    // The right family for the IPv6 session but a unicast address, so the refusal expected is the
    // errno status EINVAL.
    const sockaddr_storage notAGroup = socketAddress("::1", 0);
    sockaddr_storage out{};
    RtcpSessionHandle rtcp4 = rtpGetRTCPSession(ipv4);
    struct Case {
        const char *name;
        std::function<int32_t()> call;
        int32_t status;
    };
    // The lambdas capture by reference and run only in the loop below, after the valid remotes are
    // set. The row for the last source relies on no compound having reached rtcp4 by then.
    const std::vector<Case> cases = {
        {"rtpSetRemote without session", [&] { return rtpSetRemote(nullptr, asSockaddr(ipv6Peer)); }, QEL_ERROR_INVALID},
        {"rtpSetRemote without address", [&] { return rtpSetRemote(ipv6, nullptr); }, QEL_ERROR_INVALID},
        {"rtpSetRemote of another family", [&] { return rtpSetRemote(ipv6, asSockaddr(unix)); }, QEL_ERROR_INVALID},
        {"rtpSetRemote IPv6 on IPv4", [&] { return rtpSetRemote(ipv4, asSockaddr(ipv6Peer)); },
         QEL_STATUS_FROM_ERRNO(EAFNOSUPPORT)},
        {"rtcpSetRemote without session", [&] { return rtcpSetRemote(nullptr, asSockaddr(ipv6Peer)); },
         QEL_ERROR_INVALID},
        {"rtcpSetRemote without address", [&] { return rtcpSetRemote(rtcp4, nullptr); }, QEL_ERROR_INVALID},
        {"rtcpSetRemote of another family", [&] { return rtcpSetRemote(rtcp4, asSockaddr(unix)); }, QEL_ERROR_INVALID},
        {"rtcpSetRemote IPv6 on IPv4", [&] { return rtcpSetRemote(rtcp4, asSockaddr(ipv6Peer)); },
         QEL_STATUS_FROM_ERRNO(EAFNOSUPPORT)},
        {"rtpGetLocal without session", [&] { return rtpGetLocal(nullptr, &out); }, QEL_ERROR_INVALID},
        {"rtpGetLocal without storage", [&] { return rtpGetLocal(ipv6, nullptr); }, QEL_ERROR_INVALID},
        {"rtcpGetLocal without session", [&] { return rtcpGetLocal(nullptr, &out); }, QEL_ERROR_INVALID},
        {"rtcpGetLocal without storage", [&] { return rtcpGetLocal(rtcp4, nullptr); }, QEL_ERROR_INVALID},
        {"rtcpGetLastSource without session", [&] { return rtcpGetLastSource(nullptr, &out); }, QEL_ERROR_INVALID},
        {"rtcpGetLastSource without storage", [&] { return rtcpGetLastSource(rtcp4, nullptr); }, QEL_ERROR_INVALID},
        {"rtcpGetLastSource before any compound", [&] { return rtcpGetLastSource(rtcp4, &out); },
         QEL_ERROR_NOT_FOUND},
        {"rtpJoinGroup without session", [&] { return rtpJoinGroup(nullptr, asSockaddr(ipv6Group)); },
         QEL_ERROR_INVALID},
        {"rtpJoinGroup without group", [&] { return rtpJoinGroup(ipv6, nullptr); }, QEL_ERROR_INVALID},
        {"rtpJoinGroup of another family", [&] { return rtpJoinGroup(ipv6, asSockaddr(unix)); }, QEL_ERROR_INVALID},
        {"rtpJoinGroup IPv6 on IPv4", [&] { return rtpJoinGroup(ipv4, asSockaddr(ipv6Group)); },
         QEL_STATUS_FROM_ERRNO(EAFNOSUPPORT)},
        {"rtpJoinGroup not a group", [&] { return rtpJoinGroup(ipv6, asSockaddr(notAGroup)); },
         QEL_STATUS_FROM_ERRNO(EINVAL)},
    };
    // 0x7F000001 is 127.0.0.1. Known remotes are set before the refused calls, so that a call
    // which overwrote one while failing would show in the checks after the loop.
    rtpSetRemoteAddress(ipv4, 0x7F000001, 9);
    rtcpSetRemoteAddress(rtcp4, 0x7F000001, 9);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(), c.status);
    }
    // A refused remote changes nothing.
    EXPECT_EQ(ipv4Of(ipv4->remote), 0x7F000001u);
    EXPECT_EQ(portOf(ipv4->remote), 9);
    const QelEndpoint rtcpRemote = underLockRemote(rtcp4);
    EXPECT_EQ(ipv4Of(rtcpRemote), 0x7F000001u);
    EXPECT_EQ(portOf(rtcpRemote), 9);
    // A refused remote must leave the report timer running too, unlike an accepted one without
    // address or port, which stops it.
    EXPECT_EQ(rtcp4->reportTimerRunning, 1u);
}

// Each round starts the reports with a usable remote and then stops them with an address that
// cannot be sent to.
TEST_F(AddressCalls, RtcpSetRemoteWithoutAddressOrPortStopsTheReports) {
    RtcpSessionHandle rtcp = rtpGetRTCPSession(ipv6);
    // The three ways to name no destination: the IPv6 wildcard with a port, a real address with
    // port 0, and the IPv4 wildcard, which this IPv6 session must accept as well.
    for (const auto &[address, port] : {std::pair{"::", 9}, std::pair{"::1", 0}, std::pair{"0.0.0.0", 9}}) {
        SCOPED_TRACE(std::string(address) + " " + std::to_string(port));
        const sockaddr_storage peer = socketAddress("::1", 9);
        // Needed in every round, since the round before left the reports stopped.
        ASSERT_EQ(rtcpSetRemote(rtcp, asSockaddr(peer)), 0);
        // Lets the session hear of a source first. Without it, the participant count of zero below
        // would say nothing about the stop.
        rtcpRTPPacketRecv(rtcp, 0xA, 0, 0, 1);
        ASSERT_EQ(rtcp->reportTimerRunning, 1u);
        const sockaddr_storage none = socketAddress(address, static_cast<uint16_t>(port));
        EXPECT_EQ(rtcpSetRemote(rtcp, asSockaddr(none)), 0);
        EXPECT_EQ(rtcp->reportTimerRunning, 0u);
        EXPECT_EQ(rtcp->participantCount, 0) << "as rtcpStop";
    }
}

// Covers the source address for an empty socket, for datagrams that are refused, and for a caller
// that passes no storage.
TEST_F(AddressCalls, ReadFromNamesNoSourceWhenNothingArrivedAndTheSenderOfWhatIsRefused) {
    rtpSetEventHandler(ipv6, [](RtpSessionHandle, void *) {}, nullptr);  // non-blocking
    // 64 bytes hold the default test packet of 12 + 20 = 32 bytes but not the one with 100 bytes
    // of payload, which comes to 112.
    uint8_t buffer[64];
    RtpPacketInfo info{};
    // Starts as a real address, so that AF_UNSPEC afterwards proves the call cleared it.
    sockaddr_storage from = socketAddress("::1", 7);
    EXPECT_EQ(rtpReadFrom(ipv6, buffer, sizeof buffer, 0, &info, &from), QEL_ERROR_WOULD_BLOCK);
    EXPECT_EQ(from.ss_family, AF_UNSPEC);

    Peer peer("::1");
    const sockaddr_storage to = localOf(ipv6);
    // The first datagram overruns the buffer with 112 bytes against 64; the second, at 3 bytes, is
    // shorter than the 12-byte RTP header.
    for (const auto &[name, datagram, status] :
         {std::tuple{"too long", rtpPacketBytes(1, 0xB, 100), RTP_ERROR_TRUNCATED},
          std::tuple{"too short", std::vector<uint8_t>{0x80, 0, 0}, RTP_ERROR}}) {
        SCOPED_TRACE(name);
        peer.sendTo(datagram, to);
        // Cleared in each round, so that the sender left by the round before cannot satisfy the
        // comparison.
        from = sockaddr_storage{};
        // The session does not block, so reading before the datagram has arrived would give
        // QEL_ERROR_WOULD_BLOCK instead of the status under test.
        ASSERT_TRUE(readable(ipv6));
        EXPECT_EQ(rtpReadFrom(ipv6, buffer, sizeof buffer, 0, &info, &from), status);
        EXPECT_EQ(addressText(from), addressText(peer.local()));
    }
    // A good packet after the two refused ones; reading sequence number 2 shows that neither of
    // them was left in the socket.
    peer.sendTo(rtpPacketBytes(2, 0xB), to);
    ASSERT_TRUE(readable(ipv6));
    EXPECT_EQ(rtpReadFrom(ipv6, buffer, sizeof buffer, 0, &info, nullptr), 0) << "no storage for the source";
    EXPECT_EQ(info.sequenceNumber, 2);
    rtpSetEventHandler(ipv6, nullptr, nullptr);
}

}  // namespace
