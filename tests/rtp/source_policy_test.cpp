// Which senders a session takes: the remote only, or the sender it latched
// on (symmetric RTP), with its media and reports following that sender.
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "rtcp/rtcp_session.h"
#include "rtp_test_support.h"
#include "srtp/srtp_fixture.h"

namespace {

constexpr uint32_t kPeerIp = 0x7F000002;      // 127.0.0.2: the peer
constexpr uint32_t kOfferedIp = 0x7F000003;   // 127.0.0.3: where the host was told to send
constexpr uint32_t kStrangerIp = 0x7F000009;  // 127.0.0.9
constexpr uint32_t kPeerSsrc = 0x5EE50001;
constexpr uint32_t kStrangerSsrc = 0xBAD00009;

// A peer's RTP socket and, on the next port up of the same address, its RTCP
// socket.
struct PeerPair {
    std::unique_ptr<PeerSocket> rtp, rtcp;
};

PeerPair peerPairOn(uint32_t ip) {
    for (int attempt = 0; attempt < 20; ++attempt) {
        auto rtp = std::make_unique<PeerSocket>(ip);
        const auto next = static_cast<uint16_t>(rtp->port() + 1);
        if (rtp->port() == 65535 || !portFree(next, ip)) continue;
        return {std::move(rtp), std::make_unique<PeerSocket>(ip, next)};
    }
    ADD_FAILURE() << "no free pair of ports";
    return {};
}

// An RTCP receiver report with no blocks.
std::vector<uint8_t> receiverReport(uint32_t ssrc) {
    return {0x80, 201, 0, 1, static_cast<uint8_t>(ssrc >> 24), static_cast<uint8_t>(ssrc >> 16),
            static_cast<uint8_t>(ssrc >> 8), static_cast<uint8_t>(ssrc)};
}

bool isRtcp(const std::vector<uint8_t> &datagram) {
    return datagram.size() >= 8 && (datagram[1] == 200 || datagram[1] == 201);
}

class SourcePolicyTest : public RtpLoopbackTest {
protected:
    void SetUp() override {
        RtpLoopbackTest::SetUp();
        ASSERT_EQ(rtcpInitEx(kLoopback), 0);
        rtcpSetReportPeriod(20'000'000ULL);
        session_ = rtpOpenEx(0, 0, 0, "host@127.0.0.1");
        ASSERT_NE(session_, nullptr);
        port_ = rtpGetPort(session_);
        rtcpPort_ = rtcpGetPort(rtpGetRTCPSession(session_));
    }
    void TearDown() override {
        rtpClose(session_);
        rtcpSetReportPeriod(5'000'000'000ULL);
        rtcpEnd();
        RtpLoopbackTest::TearDown();
    }

    void sendMedia(const PeerSocket &from, uint32_t ssrc, uint16_t sequence) const {
        from.sendTo(rtpPacket(0x80, 0, sequence, 160u * sequence, ssrc, {1, 2, 3, 4}), port_);
    }

    // rtpReadEx of the datagram just sent to the session.
    int32_t readOne() {
        pollfd ready{session_->socket.handle, POLLIN, 0};
        if (poll(&ready, 1, 2000) != 1) return kNotReturned;
        uint8_t buffer[256];
        RtpPacketInfo info{};
        return rtpReadEx(session_, buffer, sizeof buffer, 0, &info);
    }

    int32_t writeOne() {
        uint8_t packet[12 + 20] = {};
        RtpPacketInfo info{};
        info.dataOffset = 12;
        return rtpWrite(session_, packet, sizeof packet, &info);
    }

    // Runs the engine until `at` receives an RTCP report, for up to 5 s.
    static bool reportArrives(const PeerSocket &at) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < deadline) {
            QelSelectRunOnce(5);
            if (isRtcp(at.receive(0))) return true;
        }
        return false;
    }

    bool knowsSource(uint32_t ssrc) const {
        RtcpSourceInfo info{};
        return rtcpGetSourceInfo(rtpGetRTCPSession(session_), ssrc, &info) == 0;
    }

    RtpSessionHandle session_ = nullptr;
    uint16_t port_ = 0, rtcpPort_ = 0;
};

// The whole life of a latch: it takes the peer within 3 packets, a flood
// from a stranger neither moves it nor reaches the statistics, and a new
// port of the peer's after 2 s of silence is followed. The only test here
// that waits those 2 s.
TEST_F(SourcePolicyTest, TheLatchFollowsThePeerAndNotAStranger) {
    PeerSocket offered(kOfferedIp);
    PeerPair peer = peerPairOn(kPeerIp);
    ASSERT_NE(peer.rtp, nullptr);
    rtpSetRemoteAddress(session_, kOfferedIp, offered.port());
    ASSERT_EQ(rtpSetSourcePolicy(session_, RTP_SOURCE_LATCH), 0);

    // Until the third packet in a row, media goes where the host was told.
    for (uint16_t sequence = 1; sequence <= 3; ++sequence) {
        SCOPED_TRACE(sequence);
        sendMedia(*peer.rtp, kPeerSsrc, sequence);
        ASSERT_EQ(readOne(), 0);
        ASSERT_EQ(writeOne(), 0);
        const bool latched = sequence == 3;
        EXPECT_EQ(peer.rtp->receive(latched ? 1000 : 0).empty(), !latched);
        EXPECT_EQ(offered.receive(latched ? 0 : 1000).empty(), latched);
    }
    // The latch started the reports, to the peer's port + 1.
    EXPECT_TRUE(reportArrives(*peer.rtcp));
    EXPECT_TRUE(offered.receive(0).empty());

    // Once the peer's RTCP arrives, reports go where it came from, and
    // they leave from the RTCP session's own port.
    PeerSocket peerRtcpElsewhere(kPeerIp);
    peerRtcpElsewhere.sendTo(receiverReport(kPeerSsrc), rtcpPort_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    sockaddr_in reportSource{};
    bool followed = false;
    while (!followed && std::chrono::steady_clock::now() < deadline) {
        QelSelectRunOnce(5);
        followed = isRtcp(peerRtcpElsewhere.receive(0, &reportSource));
    }
    EXPECT_TRUE(followed);
    EXPECT_EQ(ntohs(reportSource.sin_port), rtcpPort_);
    // A stranger's RTCP does not turn them.
    PeerSocket strangerRtcp(kStrangerIp);
    strangerRtcp.sendTo(receiverReport(kStrangerSsrc + 1), rtcpPort_);
    EXPECT_TRUE(reportArrives(peerRtcpElsewhere));
    EXPECT_TRUE(reportArrives(peerRtcpElsewhere));
    EXPECT_TRUE(strangerRtcp.receive(0).empty());

    // A stranger sending far more, with a perfect run of its own, while the
    // peer keeps speaking.
    PeerSocket stranger(kStrangerIp);
    for (int i = 0; i < 1000; ++i) {
        sendMedia(stranger, kStrangerSsrc, static_cast<uint16_t>(i));
        ASSERT_EQ(readOne(), RTP_ERROR_FOREIGN) << "datagram " << i;
        if (i % 100 == 99) {
            sendMedia(*peer.rtp, kPeerSsrc, static_cast<uint16_t>(4 + i / 100));
            ASSERT_EQ(readOne(), 0) << "datagram " << i;
        }
    }
    EXPECT_EQ(rtpGetForeignCount(session_), 1000u);
    EXPECT_FALSE(knowsSource(kStrangerSsrc));
    EXPECT_TRUE(knowsSource(kPeerSsrc));
    ASSERT_EQ(writeOne(), 0);
    EXPECT_FALSE(peer.rtp->receive(1000).empty());

    // Silent for 2 s, the peer comes back from a new port: two packets are
    // refused, the third moves the latch, and media follows.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    PeerSocket rebound(kPeerIp);
    const int32_t expected[] = {RTP_ERROR_FOREIGN, RTP_ERROR_FOREIGN, 0};
    for (uint16_t i = 0; i < 3; ++i) {
        sendMedia(rebound, kPeerSsrc, static_cast<uint16_t>(20 + i));
        EXPECT_EQ(readOne(), expected[i]) << "packet " << i << " from the new port";
    }
    ASSERT_EQ(writeOne(), 0);
    EXPECT_FALSE(rebound.receive(1000).empty());
    EXPECT_TRUE(peer.rtp->receive(0).empty());
    // The old port is now a stranger.
    sendMedia(*peer.rtp, kPeerSsrc, 23);
    EXPECT_EQ(readOne(), RTP_ERROR_FOREIGN);
}


// The three reads refuse alike: consumed, counted, not parsed (info keeps
// all but its length) and not accounted; rtpReadFrom still names the sender.
struct ReadCall {
    const char *name;
    int32_t (*read)(RtpSessionHandle, uint8_t *, int32_t, RtpPacketInfo *, sockaddr_storage *);
};

const ReadCall kReads[] = {
    {"rtpRead", [](RtpSessionHandle s, uint8_t *b, int32_t n, RtpPacketInfo *i, sockaddr_storage *) {
         return rtpRead(s, b, n, i);
     }},
    {"rtpReadEx", [](RtpSessionHandle s, uint8_t *b, int32_t n, RtpPacketInfo *i, sockaddr_storage *) {
         return rtpReadEx(s, b, n, 0, i);
     }},
    {"rtpReadFrom", [](RtpSessionHandle s, uint8_t *b, int32_t n, RtpPacketInfo *i, sockaddr_storage *from) {
         return rtpReadFrom(s, b, n, 0, i, from);
     }},
};

// A session bound to ::, which takes IPv4 senders as IPv4-mapped ones.
RtpSessionHandle openDualStack() {
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    any.sin6_addr = in6addr_any;
    return rtpOpenAt(reinterpret_cast<const sockaddr *>(&any), 0, 0, "host@[::]");
}

TEST_F(SourcePolicyTest, RemoteOnlyTakesTheRemotesAddressAndPort) {
    RtpSessionHandle dualStack = openDualStack();
    ASSERT_NE(dualStack, nullptr);
    PeerSocket peer(kPeerIp), peerOtherPort(kPeerIp), stranger(kStrangerIp);
    const struct {
        const char *name;
        const PeerSocket *from;
        uint32_t ssrc;
        int32_t expected;
    } senders[] = {
        {"stranger", &stranger, kStrangerSsrc, RTP_ERROR_FOREIGN},
        {"the remote's host on another port", &peerOtherPort, kStrangerSsrc + 1, RTP_ERROR_FOREIGN},
        {"the remote", &peer, kPeerSsrc, 0},
    };
    for (RtpSessionHandle session : {session_, dualStack}) {
        SCOPED_TRACE(session == dualStack ? "dual stack" : "IPv4");
        const uint16_t port = rtpGetPort(session);
        // Before a remote is set, nobody is the remote.
        ASSERT_EQ(rtpSetSourcePolicy(session, RTP_SOURCE_REMOTE), 0);
        peer.sendTo(rtpPacket(0x80, 0, 1, 0, kPeerSsrc), port);
        uint8_t buffer[256];
        RtpPacketInfo info{};
        ASSERT_TRUE(waitReadable(session->socket.handle));
        EXPECT_EQ(rtpReadEx(session, buffer, sizeof buffer, 0, &info), RTP_ERROR_FOREIGN);

        rtpSetRemoteAddress(session, kPeerIp, peer.port());
        uint32_t refused = rtpGetForeignCount(session);
        uint16_t sequence = 2;
        for (const ReadCall &call : kReads) {
            for (const auto &sender : senders) {
                SCOPED_TRACE(std::string(call.name) + " from " + sender.name);
                sender.from->sendTo(rtpPacket(0x80, 0, sequence++, 0, sender.ssrc, {1, 2, 3, 4}), port);
                ASSERT_TRUE(waitReadable(session->socket.handle));
                info = RtpPacketInfo{};
                info.ssrc = 0x0DDBA11;
                sockaddr_storage from{};
                EXPECT_EQ(call.read(session, buffer, sizeof buffer, &info, &from), sender.expected);
                EXPECT_EQ(info.length, 16);
                EXPECT_EQ(info.ssrc, sender.expected == 0 ? sender.ssrc : 0x0DDBA11u);
                if (call.read == kReads[2].read) {
                    ASSERT_EQ(from.ss_family, AF_INET);
                    EXPECT_EQ(ntohs(reinterpret_cast<const sockaddr_in &>(from).sin_port), sender.from->port());
                }
                if (sender.expected != 0) ++refused;
                EXPECT_EQ(rtpGetForeignCount(session), refused);
            }
        }
        RtcpSourceInfo source{};
        EXPECT_NE(rtcpGetSourceInfo(rtpGetRTCPSession(session), kStrangerSsrc, &source), 0);
        EXPECT_EQ(rtcpGetSourceInfo(rtpGetRTCPSession(session), kPeerSsrc, &source), 0);
    }
    rtpClose(dualStack);
}

TEST_F(SourcePolicyTest, AnUnknownPolicyIsRefusedAndChangesNothing) {
    PeerSocket stranger(kStrangerIp);
    ASSERT_EQ(rtpSetSourcePolicy(session_, RTP_SOURCE_REMOTE), 0);
    for (const int32_t policy : {-1, 3, 1 << 30}) EXPECT_EQ(rtpSetSourcePolicy(session_, policy), QEL_ERROR_INVALID);
    sendMedia(stranger, kStrangerSsrc, 1);
    EXPECT_EQ(readOne(), RTP_ERROR_FOREIGN);
    ASSERT_EQ(rtpSetSourcePolicy(session_, RTP_SOURCE_ANY), 0);
    sendMedia(stranger, kStrangerSsrc, 2);
    EXPECT_EQ(readOne(), 0);
}

TEST_F(SourcePolicyTest, SettingThePolicyAgainForgetsTheLatch) {
    PeerSocket offered(kOfferedIp), peer(kPeerIp), stranger(kStrangerIp);
    rtpSetRemoteAddress(session_, kOfferedIp, offered.port());
    ASSERT_EQ(rtpSetSourcePolicy(session_, RTP_SOURCE_LATCH), 0);
    for (uint16_t sequence = 1; sequence <= 3; ++sequence) {
        sendMedia(peer, kPeerSsrc, sequence);
        ASSERT_EQ(readOne(), 0);
    }
    sendMedia(stranger, kStrangerSsrc, 1);
    ASSERT_EQ(readOne(), RTP_ERROR_FOREIGN);
    ASSERT_EQ(writeOne(), 0);
    ASSERT_FALSE(peer.receive(1000).empty());

    ASSERT_EQ(rtpSetSourcePolicy(session_, RTP_SOURCE_LATCH), 0);
    ASSERT_EQ(writeOne(), 0);
    EXPECT_FALSE(offered.receive(1000).empty());
    EXPECT_TRUE(peer.receive(0).empty());
    sendMedia(stranger, kStrangerSsrc, 2);
    EXPECT_EQ(readOne(), 0);
    EXPECT_EQ(rtpGetForeignCount(session_), 1u);
}

// With keys, only packets that pass authentication count towards the
// latch: a stranger forging headers does not take the session's media.
TEST_F(SourcePolicyTest, UnderSrtpOnlyAuthenticPacketsLatch) {
    const SuiteCase &suite = kSuites[0];
    const KeyPair ours = keysOfA(suite), theirs = keysOfB(suite);
    const RtpSrtpKeys ourKeys = ours.keys(suite.suite), theirKeys = theirs.keys(suite.suite);
    ASSERT_EQ(rtpSetSrtp(session_, &ourKeys), 0);
    sockaddr_in peerAt{};
    peerAt.sin_family = AF_INET;
    peerAt.sin_addr.s_addr = htonl(kPeerIp);
    RtpSessionHandle peer = rtpOpenAt(reinterpret_cast<const sockaddr *>(&peerAt), 0, 0, nullptr);
    ASSERT_NE(peer, nullptr);
    ASSERT_EQ(rtpSetSrtp(peer, &theirKeys), 0);
    rtpSetRemoteAddress(peer, kLoopback, port_);
    PeerSocket offered(kOfferedIp), stranger(kStrangerIp);
    rtpSetRemoteAddress(session_, kOfferedIp, offered.port());
    ASSERT_EQ(rtpSetSourcePolicy(session_, RTP_SOURCE_LATCH), 0);

    for (uint16_t sequence = 1; sequence <= 3; ++sequence) {
        stranger.sendTo(rtpPacket(0x80, 0, sequence, 0, kStrangerSsrc, std::vector<uint8_t>(20, 0xAB)), port_);
        EXPECT_EQ(readOne(), RTP_ERROR_AUTH) << "forged packet " << sequence;
    }
    ASSERT_EQ(writeOne(), 0);
    EXPECT_FALSE(offered.receive(1000).empty());

    for (int i = 0; i < 3; ++i) {
        uint8_t packet[12 + 20] = {};
        RtpPacketInfo info{};
        info.dataOffset = 12;
        ASSERT_EQ(rtpWrite(peer, packet, sizeof packet, &info), 0);
        EXPECT_EQ(readOne(), 0) << "authentic packet " << i;
    }
    ASSERT_EQ(writeOne(), 0);
    uint8_t buffer[256];
    RtpPacketInfo info{};
    EXPECT_EQ(readWithin(peer, buffer, sizeof buffer, &info), 0);
    EXPECT_TRUE(offered.receive(0).empty());
    rtpClose(peer);
}

// Another thread changes the policy while one reads and the test's thread
// sends media both ways; every read ends in a packet or a refusal.
TEST_F(SourcePolicyTest, ThePolicyMayChangeWhileOtherThreadsReadAndSend) {
    PeerSocket peer(kPeerIp), stranger(kStrangerIp);
    rtpSetRemoteAddress(session_, kPeerIp, peer.port());
    constexpr int kDatagrams = 600;
    std::atomic<int> reads{0};
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        uint8_t buffer[256];
        for (int i = 0; i < kDatagrams && !stop.load(); ++i) {
            RtpPacketInfo info{};
            const int32_t status = rtpReadEx(session_, buffer, sizeof buffer, 0, &info);
            EXPECT_TRUE(status == 0 || status == RTP_ERROR_FOREIGN || (stop.load() && status == RTP_ERROR)) << status;
            reads.fetch_add(1);
        }
    });
    std::thread changer([&] {
        for (int i = 0; reads.load() < kDatagrams && !stop.load() && i < 1'000'000; ++i) {
            EXPECT_EQ(rtpSetSourcePolicy(session_, i % 3), 0);
            rtpGetForeignCount(session_);
            // Long enough under each policy for the peer's run to latch.
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (int i = 0; i < kDatagrams && std::chrono::steady_clock::now() < deadline; ++i) {
        // At most a few dozen in flight, well inside the socket's buffer.
        while (i - reads.load() > 40 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        const bool fromPeer = i % 4 != 0;
        sendMedia(fromPeer ? peer : stranger, fromPeer ? kPeerSsrc : kStrangerSsrc, static_cast<uint16_t>(i));
        if (i % 8 == 0) {
            EXPECT_EQ(writeOne(), 0);
        }
    }
    while (reads.load() < kDatagrams && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_EQ(reads.load(), kDatagrams);
    // A lost datagram must not hang the test: wake the reader until it ends.
    stop.store(true);
    changer.join();
    for (int i = 0; i < 100 && reads.load() < kDatagrams; ++i) {
        rtpResume(session_);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    reader.join();
    EXPECT_LE(rtpGetForeignCount(session_), static_cast<uint32_t>(kDatagrams));
}

}  // namespace
