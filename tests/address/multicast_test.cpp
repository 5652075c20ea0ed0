// Multicast through rtpJoinGroup, only inside a network namespace of the
// test's own: IPv6 groups over a pair of virtual Ethernet links (the
// loopback carries no IPv6 multicast), and an IPv4 group joined from a
// dual-stack session over the loopback.
#include <ifaddrs.h>
#include <net/if.h>

#include <cstdlib>
#include <string>

#include "address_fixture.h"
#include "rtp/rtp_test_support.h"

namespace {

constexpr const char *kIpv6Group = "ff0e::5:6";
constexpr const char *kIpv4Group = "239.255.42.9";

// True once `interface` has an IPv6 address the system lists.
bool hasIpv6Address(const char *interface) {
    ifaddrs *list = nullptr;
    // A failed listing counts as "no address yet", so the waiting loop in SetUp simply asks again
    // until its deadline.
    if (getifaddrs(&list) != 0) return false;
    bool found = false;
    // The system lists one entry per address, so an interface can appear several times, and an
    // entry may carry no address at all.
    for (const ifaddrs *entry = list; entry != nullptr; entry = entry->ifa_next)
        if (entry->ifa_addr != nullptr && entry->ifa_addr->sa_family == AF_INET6 && interface == std::string(entry->ifa_name))
            found = true;
    freeifaddrs(list);
    return found;
}

// Stands apart from the AddressTest fixture because the order matters here: namespace, route and
// links first, and only then the RTP and RTCP modules and the session.
class AddressMulticast : public ::testing::Test {
protected:
    void SetUp() override {
        if (!ns_.entered()) GTEST_SKIP() << "cannot create a network namespace (needs root): " << ns_.error();
        ASSERT_TRUE(ns_.ready()) << ns_.error();
        const std::string routeError = ns_.routeMulticastOverLoopback();
        ASSERT_TRUE(routeError.empty()) << routeError;
        // Two linked interfaces; without duplicate address detection their
        // link-local addresses serve at once.
        const int made = std::system(
            "ip link add qv0 type veth peer name qv1 && "
            "echo 0 > /proc/sys/net/ipv6/conf/qv0/accept_dad && echo 0 > /proc/sys/net/ipv6/conf/qv1/accept_dad && "
            "ip link set qv0 up && ip link set qv1 up");
        // The commands are chained with &&, so a zero status means that each of them succeeded.
        ASSERT_EQ(made, 0) << "making the virtual links";
        // An interface gets its link-local address a little after it comes up, so this polls for
        // up to five seconds. The assertion after the loop tells success from a timeout.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!(hasIpv6Address("qv0") && hasIpv6Address("qv1")) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_TRUE(hasIpv6Address("qv0") && hasIpv6Address("qv1"));
        receiving_ = if_nametoindex("qv0");
        sending_ = if_nametoindex("qv1");

        // Started inside, so that the host's addresses are the namespace's.
        QelFaultReset();
        rtcpSetReportPeriod(5'000'000'000ULL);
        rtpSetLocalAddress(0);
        ASSERT_EQ(rtpInit(), 0);
        ASSERT_EQ(rtcpInit(), 0);
        started_ = true;
        // The unspecified IPv6 address makes the session dual-stack, so one fixture serves the
        // IPv6 group and the IPv4 group alike.
        const sockaddr_storage any = socketAddress("::", 0);
        session_ = rtpOpenAt(asSockaddr(any), 0, 0, "group@ipv6");
        ASSERT_NE(session_, nullptr);
        port_ = portOf(localOf(session_));
    }
    // Runs even when SetUp skipped or failed partway, so started_ keeps the modules from being
    // stopped without a start. The session closes first, then the modules stop in the reverse of
    // their starting order.
    void TearDown() override {
        rtpClose(session_);
        if (started_) {
            rtcpEnd();
            rtpEnd();
        }
    }

    // The group's text names no interface. The scope id picks qv0, both for joining and, with a
    // real port, for sending.
    sockaddr_storage ipv6Group(uint16_t port) const {
        sockaddr_storage group = socketAddress(kIpv6Group, port);
        reinterpret_cast<sockaddr_in6 *>(&group)->sin6_scope_id = receiving_;
        return group;
    }

    NetworkNamespace ns_;
    bool started_ = false;
    unsigned receiving_ = 0;
    unsigned sending_ = 0;
    RtpSessionHandle session_ = nullptr;
    uint16_t port_ = 0;
};

TEST_F(AddressMulticast, Ipv6GroupTrafficArrivesAfterTheJoinAndOurOwnCopyIsDropped) {
    // The peer sends over the other end of the link.
    Peer peer("::");
    // Sends the peer's multicast out through qv1, so that it comes in on qv0, where the session
    // joins. Without this the system would choose the interface.
    const int outgoing = static_cast<int>(sending_);
    ASSERT_EQ(setsockopt(peer.handle(), IPPROTO_IPV6, IPV6_MULTICAST_IF, &outgoing, sizeof outgoing), 0);
    const sockaddr_storage toGroup = socketAddress(kIpv6Group, port_);
    peer.sendTo(rtpPacketBytes(1, 0x0BADF00D), toGroup);
    EXPECT_FALSE(readable(session_, 100)) << "not a member yet";

    const sockaddr_storage group = ipv6Group(0);
    ASSERT_EQ(rtpJoinGroup(session_, asSockaddr(group)), 0);
    peer.sendTo(rtpPacketBytes(2, 0x0BADF00D), toGroup);
    RtpPacketInfo info{};
    sockaddr_storage from{};
    ASSERT_EQ(readFromWithin(session_, &info, &from), 0);
    // Number 2 shows that this is the packet sent after the join, and that number 1 was not merely
    // late.
    EXPECT_EQ(info.sequenceNumber, 2);
    EXPECT_EQ(from.ss_family, AF_INET6);
    EXPECT_EQ(portOf(from), peer.port());

    // The RTCP session joined the group with it.
    RtcpSessionHandle rtcp = rtpGetRTCPSession(session_);
    int handled = 0;
    // A handler is a plain function pointer, so the lambda captures nothing and reaches the
    // counter through its context.
    ASSERT_EQ(rtcpSetRTCPRecvEventHandler(rtcp, [](RtcpSessionHandle, void *context, uint32_t) {
        ++*static_cast<int *>(context);
    }, &handled), 0);
    // An empty receiver report sent to the group on the port after the RTP one, where the
    // session's RTCP socket is bound.
    peer.sendTo({0x80, 201, 0, 1, 0x0B, 0xAD, 0xF0, 0x0D}, socketAddress(kIpv6Group, static_cast<uint16_t>(port_ + 1)));
    ASSERT_TRUE(runEngineUntil([&] { return handled > 0; }));
    rtcpSetRTCPRecvEventHandler(rtcp, nullptr, nullptr);
    sockaddr_storage rtcpFrom{};
    ASSERT_EQ(rtcpGetLastSource(rtcp, &rtcpFrom), 0);
    EXPECT_EQ(portOf(rtcpFrom), peer.port());

    // Sent to the group, our packet comes back and is dropped.
    ASSERT_EQ(rtpSetMulticastTtl(session_, 3), 0);
    int hops = 0;
    socklen_t size = sizeof hops;
    // Asks the socket itself, so the check covers what the system will use rather than a value the
    // session remembers.
    ASSERT_EQ(getsockopt(session_->socket.handle, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, &size), 0);
    EXPECT_EQ(hops, 3) << "the hop limit of IPv6 groups";
    const sockaddr_storage sendGroup = ipv6Group(port_);
    ASSERT_EQ(rtpSetRemote(session_, asSockaddr(sendGroup)), 0);
    ASSERT_EQ(write20(session_, 160), 0);
    // Multicast loopback hands the packet back to the joined socket, where it is refused as our
    // own.
    EXPECT_EQ(readFromWithin(session_, &info, &from), RTP_ERROR) << "our packet coming back from the group";
    // A read that merely timed out would give no length. 32 bytes, a 12-byte header and 20 of
    // payload, show that our packet did arrive and was then dropped.
    EXPECT_EQ(info.length, 32);
}

TEST_F(AddressMulticast, DualStackSessionJoinsAnIpv4Group) {
    // An IPv4 address has no scope id to name an interface, so this test relies on the multicast
    // route over the loopback made in SetUp.
    const sockaddr_storage group = socketAddress(kIpv4Group, 0);
    ASSERT_EQ(rtpJoinGroup(session_, asSockaddr(group)), 0);
    Peer peer("127.0.0.1");
    peer.sendTo(rtpPacketBytes(3, 0x0BADF00D), socketAddress(kIpv4Group, port_));
    RtpPacketInfo info{};
    sockaddr_storage from{};
    ASSERT_EQ(readFromWithin(session_, &info, &from), 0);
    EXPECT_EQ(addressText(from), addressText(peer.local()));
}

}  // namespace
