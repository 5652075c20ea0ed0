// rtpOpenAt: the local address of either family, the port the system picks
// (an even one with its odd neighbour for RTCP), a port given, and the
// opens that fail leaving nothing open.
#include <vector>

#include "address_fixture.h"
#include "support/open_descriptors.h"

namespace {

// The address part of "address port", to compare where two sockets are bound.
std::string hostText(const sockaddr_storage &storage) {
    const std::string text = addressText(storage);
    return text.substr(0, text.rfind(' '));
}

class OpenAt : public AddressTest, public ::testing::WithParamInterface<const char *> {};

// Several sessions held open at once, so that the system hands out odd
// ports too and the open has to pass them over.
TEST_P(OpenAt, PortZeroWithCnameTakesAnEvenPortAndItsOddNeighbour) {
    std::vector<RtpSessionHandle> sessions;
    for (int i = 0; i < 8; ++i) {
        const sockaddr_storage local = socketAddress(GetParam(), 0);
        RtpSessionHandle session = rtpOpenAt(asSockaddr(local), 0, 0, "pair@test");
        ASSERT_NE(session, nullptr);
        sessions.push_back(session);
        const sockaddr_storage rtp = localOf(session);
        ASSERT_NE(rtpGetRTCPSession(session), nullptr);
        const sockaddr_storage rtcp = localOf(rtpGetRTCPSession(session));
        EXPECT_EQ(portOf(rtp) % 2, 0) << addressText(rtp);
        EXPECT_EQ(portOf(rtcp), portOf(rtp) + 1);
        EXPECT_EQ(hostText(rtp), GetParam() == std::string("::") ? "[::]" : hostText(socketAddress(GetParam(), 0)));
        EXPECT_EQ(hostText(rtcp), hostText(rtp));
        EXPECT_EQ(rtpGetPort(session), portOf(rtp)) << "the IPv4 call reads either family";
        EXPECT_EQ(rtcpGetSSRC(rtpGetRTCPSession(session)), rtpGetSSRC(session));
    }
    for (RtpSessionHandle session : sessions) rtpClose(session);
}

TEST_P(OpenAt, PortGivenPutsRtcpOnTheNextPortOfTheSameAddress) {
    // A port that was just free, with its neighbour.
    uint16_t port = 0;
    {
        const sockaddr_storage probe = socketAddress(GetParam(), 0);
        RtpSessionHandle session = rtpOpenAt(asSockaddr(probe), 0, 0, "probe@test");
        ASSERT_NE(session, nullptr);
        port = portOf(localOf(session));
        rtpClose(session);
    }
    const sockaddr_storage local = socketAddress(GetParam(), port);
    RtpSessionHandle session = rtpOpenAt(asSockaddr(local), 0, 0, "given@test");
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(portOf(localOf(session)), port);
    EXPECT_EQ(portOf(localOf(rtpGetRTCPSession(session))), port + 1);
    rtpClose(session);

    session = rtpOpenAt(asSockaddr(local), 0, 0, nullptr);
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(rtpGetRTCPSession(session), nullptr) << "no cname: RTP only";
    rtpClose(session);
}

INSTANTIATE_TEST_SUITE_P(Families, OpenAt, ::testing::Values("127.0.0.1", "::1", "::"),
                         [](const ::testing::TestParamInfo<const char *> &param) {
                             const std::string name = param.param;
                             return name == "::" ? std::string("DualStack")
                                                 : name == "::1" ? std::string("Ipv6") : std::string("Ipv4");
                         });

TEST_F(AddressTest, OpensThatFailLeaveNothingOpen) {
    sockaddr_storage unix{};
    unix.ss_family = AF_UNIX;
    Peer taken("::1");
    Peer takenNeighbour("::1");
    // An RTP port whose RTCP neighbour is held by the peer.
    const uint16_t belowTaken = static_cast<uint16_t>(takenNeighbour.port() - 1);
    struct Case {
        const char *name;
        const sockaddr *local;
        const char *cname;
    };
    const sockaddr_storage notOurs4 = socketAddress("192.0.2.1", 0);
    const sockaddr_storage notOurs6 = socketAddress("2001:db8::1", 0);
    const sockaddr_storage inUse = taken.local();
    const sockaddr_storage rtcpInUse = socketAddress("::1", belowTaken);
    const Case cases[] = {
        {"no address", nullptr, nullptr},
        {"another family", asSockaddr(unix), nullptr},
        {"an IPv4 address the host lacks", asSockaddr(notOurs4), nullptr},
        {"an IPv6 address the host lacks", asSockaddr(notOurs6), "x"},
        {"a port in use", asSockaddr(inUse), nullptr},
        {"the RTCP port in use", asSockaddr(rtcpInUse), "x"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const int descriptors = openDescriptorCount();
        EXPECT_EQ(rtpOpenAt(c.local, 0, 0, c.cname), nullptr);
        EXPECT_EQ(openDescriptorCount(), descriptors);
    }
}

}  // namespace
