// Sessions of either family exchanging RTP and RTCP over loopback: IPv6
// sessions both ways, a dual-stack session talking to an IPv4 peer, and
// IPv4 and IPv6 sessions side by side in one process.
#include <functional>
#include <memory>
#include <tuple>
#include <utility>

#include "address_fixture.h"

namespace {

// The hand-built packets carry this source. The receiver report further down spells the same value
// byte by byte as 0x0B, 0xAD, 0xCA, 0xFE, so change both together.
constexpr uint32_t kPeerSsrc = 0x0BADCAFE;

// unique_ptr calls its deleter only for a non-null pointer, so an open that failed is never
// closed, while a test that leaves early through an ASSERT still closes what it opened.
struct RtpCloser {
    void operator()(RtpSession *session) const { rtpClose(session); }
};
using Session = std::unique_ptr<RtpSession, RtpCloser>;

// A failed open gives an empty Session, which callers check before use. Passing a null cname opens
// RTP alone, with no RTCP session beside it.
Session openAt(const char *address, uint16_t port, const char *cname) {
    const sockaddr_storage local = socketAddress(address, port);
    return Session(rtpOpenAt(asSockaddr(local), 0, 0, cname));
}

// What an RTCP receive handler saw: the source the session named inside it.
struct ReportsSeen {
    int count = 0;
    // Starts at a value other than success, so a handler that never ran cannot pass for one that
    // read a source.
    int32_t status = kNothingArrived;
    sockaddr_storage source{};

    // The source is asked for inside the handler, while the report that triggered it is being
    // handled. The context must point to a ReportsSeen that lives until the handler is taken off.
    static void onReceive(RtcpSessionHandle session, void *context, uint32_t) {
        auto *seen = static_cast<ReportsSeen *>(context);
        seen->status = rtcpGetLastSource(session, &seen->source);
        ++seen->count;
    }
};

class AddressExchange : public AddressTest {};

TEST_F(AddressExchange, Ipv6SessionsExchangeRtpAndRtcpBothWays) {
    Session a = openAt("::1", 0, "a@ipv6");
    Session b = openAt("::1", 0, "b@ipv6");
    ASSERT_TRUE(a && b);
    RtcpSessionHandle rtcpA = rtpGetRTCPSession(a.get());
    RtcpSessionHandle rtcpB = rtpGetRTCPSession(b.get());
    ASSERT_TRUE(rtcpA != nullptr && rtcpB != nullptr);
    // Both sessions were opened on port 0, so the ports the system chose have to be read back
    // before either side can name the other as its remote.
    const sockaddr_storage localA = localOf(a.get());
    const sockaddr_storage localB = localOf(b.get());
    ASSERT_EQ(localA.ss_family, AF_INET6);

    ASSERT_EQ(rtpSetRemote(a.get(), asSockaddr(localB)), 0);
    ASSERT_EQ(rtpSetRemote(b.get(), asSockaddr(localA)), 0);
    // Each tuple holds the sender, the receiver and the sender's bound address: the first pass
    // goes from a to b, the second from b to a. These writes also give b's later sender report a
    // packet to count.
    for (const auto &[from, to, fromLocal] : {std::tuple{a.get(), b.get(), localA}, std::tuple{b.get(), a.get(), localB}}) {
        ASSERT_EQ(write20(from, 160), 0);
        RtpPacketInfo info{};
        sockaddr_storage source{};
        ASSERT_EQ(readFromWithin(to, &info, &source), 0);
        EXPECT_EQ(info.ssrc, rtpGetSSRC(from));
        EXPECT_EQ(addressText(source), addressText(fromLocal));
        // The lookup goes by the sender's SSRC on the receiver's RTCP side, so it succeeds only if
        // reading the RTP packet entered that source there too.
        RtcpSourceInfo accounted{};
        EXPECT_EQ(rtcpGetSourceInfo(rtpGetRTCPSession(to), info.ssrc, &accounted), 0) << "accounted as rtpReadEx";
    }

    ReportsSeen seenByA;
    ReportsSeen seenByB;
    ASSERT_EQ(rtcpSetRTCPRecvEventHandler(rtcpA, &ReportsSeen::onReceive, &seenByA), 0);
    ASSERT_EQ(rtcpSetRTCPRecvEventHandler(rtcpB, &ReportsSeen::onReceive, &seenByB), 0);
    ASSERT_EQ(rtcpSetRemote(rtcpA, asSockaddr(localOf(rtcpB))), 0);
    ASSERT_EQ(rtcpSetRemote(rtcpB, asSockaddr(localOf(rtcpA))), 0);
    // One condition covers both directions, because the two sides need not report in the same
    // engine round.
    ASSERT_TRUE(runEngineUntil([&] { return seenByA.count > 0 && seenByB.count > 0; }));
    // The handlers write into seenByA and seenByB, which are destroyed before the sessions
    // declared above them, so they are taken off here.
    rtcpSetRTCPRecvEventHandler(rtcpA, nullptr, nullptr);
    rtcpSetRTCPRecvEventHandler(rtcpB, nullptr, nullptr);
    // Each side's reports leave from its own bound RTCP socket.
    EXPECT_EQ(seenByA.status, 0);
    EXPECT_EQ(addressText(seenByA.source), addressText(localOf(rtcpB)));
    EXPECT_EQ(seenByB.status, 0);
    EXPECT_EQ(addressText(seenByB.source), addressText(localOf(rtcpA)));
    RtcpSourceInfo peer{};
    EXPECT_EQ(rtcpGetSourceInfo(rtcpA, rtpGetSSRC(b.get()), &peer), 0);
    EXPECT_NE(peer.senderInfo.packetCount, 0u) << "b's sender report reached a";
}

TEST_F(AddressExchange, DualStackSessionTakesIpv4AndGivesItsSourceAsIpv4) {
    Session session = openAt("::", 0, "dual@stack");
    ASSERT_TRUE(session);
    // RTP and RTCP have sockets of their own. The raw peers aim at each directly, so both ports
    // are needed.
    const uint16_t port = portOf(localOf(session.get()));
    const uint16_t rtcpPort = portOf(localOf(rtpGetRTCPSession(session.get())));
    Peer ipv4Peer("127.0.0.1");
    Peer ipv6Peer("::1");

    ipv4Peer.sendTo(rtpPacketBytes(1, kPeerSsrc), socketAddress("127.0.0.1", port));
    RtpPacketInfo info{};
    sockaddr_storage source{};
    ASSERT_EQ(readFromWithin(session.get(), &info, &source), 0);
    EXPECT_EQ(source.ss_family, AF_INET) << "not IPv4-mapped";
    EXPECT_EQ(addressText(source), addressText(ipv4Peer.local()));

    // The same SSRC goes on with sequence number 2 from another address and family. The source has
    // to come from this datagram, not from what was stored for the SSRC.
    ipv6Peer.sendTo(rtpPacketBytes(2, kPeerSsrc), socketAddress("::1", port));
    ASSERT_EQ(readFromWithin(session.get(), &info, &source), 0);
    EXPECT_EQ(addressText(source), addressText(ipv6Peer.local()));

    // The RTCP side names its sources the same way.
    ReportsSeen seen;
    ASSERT_EQ(rtcpSetRTCPRecvEventHandler(rtpGetRTCPSession(session.get()), &ReportsSeen::onReceive, &seen), 0);
    // An RTCP header and one SSRC: 0x80 is version 2 with no report blocks, 201 is a receiver
    // report, and the length field 1 counts 32-bit words minus one, so 2 words or 8 bytes.
    const std::vector<uint8_t> emptyReceiverReport = {0x80, 201, 0, 1, 0x0B, 0xAD, 0xCA, 0xFE};
    ipv4Peer.sendTo(emptyReceiverReport, socketAddress("127.0.0.1", rtcpPort));
    ASSERT_TRUE(runEngineUntil([&] { return seen.count > 0; }));
    rtcpSetRTCPRecvEventHandler(rtpGetRTCPSession(session.get()), nullptr, nullptr);
    EXPECT_EQ(seen.status, 0);
    EXPECT_EQ(addressText(seen.source), addressText(ipv4Peer.local()));
    rtcpStop(rtpGetRTCPSession(session.get()));
    // A fresh, zeroed record, so the comparison below cannot succeed on an address left over from
    // before the stop.
    sockaddr_storage afterStop{};
    EXPECT_EQ(rtcpGetLastSource(rtpGetRTCPSession(session.get()), &afterStop), 0) << "a stop keeps it";
    EXPECT_EQ(addressText(afterStop), addressText(ipv4Peer.local()));
}

// Every way of naming an IPv4 peer reaches it from a dual-stack session.
TEST_F(AddressExchange, DualStackSessionSendsToAnIpv4PeerHoweverItIsNamed) {
    Session session = openAt("::", 0, nullptr);
    ASSERT_TRUE(session);
    const uint16_t port = portOf(localOf(session.get()));
    Peer peer("127.0.0.1");
    const std::vector<std::pair<const char *, std::function<int32_t()>>> namings = {
        {"rtpSetRemoteAddress", [&] {
             rtpSetRemoteAddress(session.get(), 0x7F000001, peer.port());
             return 0;
         }},
        {"sockaddr_in", [&] { return rtpSetRemote(session.get(), asSockaddr(peer.local())); }},
        {"IPv4-mapped", [&] {
             const sockaddr_storage mapped = socketAddress("::ffff:127.0.0.1", peer.port());
             return rtpSetRemote(session.get(), asSockaddr(mapped));
         }},
    };
    for (const auto &[name, setRemote] : namings) {
        SCOPED_TRACE(name);
        // Resets the remote between rounds. Otherwise a naming that set nothing would still reach
        // the peer through the destination of the round before.
        rtpSetRemoteAddress(session.get(), 0, 0);
        ASSERT_EQ(setRemote(), 0);
        ASSERT_EQ(write20(session.get(), 160), 0);
        sockaddr_storage source{};
        // 32 bytes are the 12-byte RTP header and 20 bytes of payload.
        EXPECT_EQ(peer.receive(2000, &source).size(), 32u);
        EXPECT_EQ(addressText(source), "127.0.0.1 " + std::to_string(port));
    }
}

// An IPv4 socket cannot send to an IPv6 sockaddr, so the datagram arrives only if the session
// turns the mapped address into its plain IPv4 form.
TEST_F(AddressExchange, Ipv4SessionSendsToAnIpv4MappedRemoteAsPlainIpv4) {
    Session session = openAt("127.0.0.1", 0, nullptr);
    ASSERT_TRUE(session);
    Peer peer("127.0.0.1");
    const sockaddr_storage mapped = socketAddress("::ffff:127.0.0.1", peer.port());
    ASSERT_EQ(rtpSetRemote(session.get(), asSockaddr(mapped)), 0);
    ASSERT_EQ(write20(session.get(), 160), 0);
    sockaddr_storage source{};
    EXPECT_EQ(peer.receive(2000, &source).size(), 32u);
    EXPECT_EQ(addressText(source), addressText(localOf(session.get())));
}

TEST_F(AddressExchange, Ipv4AndIpv6SessionsOnOnePortNumberKeepTheirOwnTraffic) {
    Session ipv4 = openAt("127.0.0.1", 0, nullptr);
    ASSERT_TRUE(ipv4);
    const uint16_t port = portOf(localOf(ipv4.get()));
    Session ipv6 = openAt("::1", port, nullptr);
    ASSERT_TRUE(ipv6) << "the IPv6 session takes the same port number on ::1";
    RtpSessionHandle byPort = rtpOpen(0, 0, 0);  // the IPv4 interface, on the module's address
    ASSERT_NE(byPort, nullptr);
    rtpSetRemoteAddress(byPort, 0x7F000001, port);
    const sockaddr_storage toIpv6 = socketAddress("::1", port);
    Peer ipv6Peer("::1");

    // Both datagrams are on their way before either session is read, so one delivered to the wrong
    // session would show up as a wrong SSRC.
    ASSERT_EQ(write20(byPort, 1), 0);
    ipv6Peer.sendTo(rtpPacketBytes(7, kPeerSsrc), toIpv6);
    RtpPacketInfo info{};
    sockaddr_storage source{};
    ASSERT_EQ(readFromWithin(ipv4.get(), &info, &source), 0);
    EXPECT_EQ(info.ssrc, rtpGetSSRC(byPort));
    EXPECT_EQ(source.ss_family, AF_INET);
    ASSERT_EQ(readFromWithin(ipv6.get(), &info, &source), 0);
    EXPECT_EQ(info.ssrc, kPeerSsrc);
    EXPECT_EQ(addressText(source), addressText(ipv6Peer.local()));
    // One datagram went to each socket and one was read from each, so anything still waiting would
    // be a stray or a duplicate.
    EXPECT_EQ(rtpGetAvailableBytes(ipv4.get()), 0);
    EXPECT_EQ(rtpGetAvailableBytes(ipv6.get()), 0);
    // This one is a plain handle rather than a Session, so nothing closes it by itself.
    rtpClose(byPort);
}

}  // namespace
