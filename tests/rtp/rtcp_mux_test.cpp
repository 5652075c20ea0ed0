// RTCP on the RTP port: two sessions report to each other over one port as
// they do over two, a datagram is RTCP by its second byte alone, the read
// statuses, the receive handler on the reader's thread, and switching the
// mux or closing while a reader is inside.
#include <chrono>
#include <cstring>
#include <map>
#include <thread>

#include "rtcp/rtcp_session.h"
#include "srtp/srtp_fixture.h"

namespace {

using namespace std::chrono_literals;

constexpr uint32_t kPeerSsrc = 0x0BADCAFE;
constexpr int32_t kMediaPackets = 5;
constexpr int32_t kMediaBytes = 160;

// A receiver report from `ssrc` with no blocks, then an SDES chunk with its
// CNAME "peer": a compound as every endpoint sends it.
std::vector<uint8_t> receiverReport(uint32_t ssrc) {
    const uint8_t s0 = static_cast<uint8_t>(ssrc >> 24), s1 = static_cast<uint8_t>(ssrc >> 16),
                  s2 = static_cast<uint8_t>(ssrc >> 8), s3 = static_cast<uint8_t>(ssrc);
    return {0x80, 201, 0, 1, s0, s1, s2, s3,                          // RR, no blocks
            0x81, 202, 0, 3, s0, s1, s2, s3, 1, 4, 'p', 'e', 'e', 'r', 0, 0};  // SDES CNAME
}

// What a peer's sender report says, taken apart by the session that read it.
std::vector<uint8_t> senderReport(uint32_t ssrc, uint32_t packets, uint32_t octets) {
    std::vector<uint8_t> report = {0x80, 200, 0, 6};
    for (const uint32_t word : {ssrc, 0xE0000000u, 0x80000000u, 0x00012345u, packets, octets})
        for (int shift = 24; shift >= 0; shift -= 8) report.push_back(static_cast<uint8_t>(word >> shift));
    return report;
}

uint32_t participantCount(RtcpSessionHandle session) {
    uint32_t count = 0;
    uint32_t ssrc = 0;
    for (int32_t index = rtcpGetEnumFirst(session, &ssrc); index >= 0 && count < 100;
         index = rtcpGetEnumNext(session, index, &ssrc))
        ++count;
    return count;
}

// The loopback address of `family` (127.0.0.1 or ::1) with a port.
sockaddr_storage loopbackOf(int family, uint16_t port) {
    sockaddr_storage storage{};
    if (family == AF_INET6) {
        auto *ipv6 = reinterpret_cast<sockaddr_in6 *>(&storage);
        ipv6->sin6_family = AF_INET6;
        ipv6->sin6_addr = in6addr_loopback;
        ipv6->sin6_port = htons(port);
    } else {
        auto *ipv4 = reinterpret_cast<sockaddr_in *>(&storage);
        ipv4->sin_family = AF_INET;
        ipv4->sin_addr.s_addr = htonl(kLoopback);
        ipv4->sin_port = htons(port);
    }
    return storage;
}

const sockaddr *asSockaddr(const sockaddr_storage &storage) { return reinterpret_cast<const sockaddr *>(&storage); }

bool readable(RtpSessionHandle session) { return waitReadable(session->socket.handle, 0); }

// The modules on 127.0.0.1, reports every 20 ms, and the test's thread
// driving the engine and reading what waits on the RTP sockets.
class RtcpMuxTest : public RtpLoopbackTest {
protected:
    void SetUp() override {
        RtpLoopbackTest::SetUp();
        ASSERT_EQ(rtcpInitEx(kLoopback), 0);
        rtcpSetReportPeriod(std::chrono::nanoseconds(20ms).count());
    }
    void TearDown() override {
        rtcpSetReportPeriod(5'000'000'000ULL);
        rtcpEnd();
        RtpLoopbackTest::TearDown();
    }

    // Reads everything waiting on the session's RTP socket with rtpReadEx
    // and counts the statuses.
    void drain(RtpSessionHandle session) {
        for (int i = 0; i < 100 && readable(session); ++i) {
            RtpPacketInfo info{};
            const int32_t status = rtpReadEx(session, buffer_, sizeof buffer_, 0, &info);
            ++statuses_[session][status];
            if (status == 0) lastMedia_[session] = info;
        }
    }

    // Drives the engine and reads both sessions until `done` holds, at most
    // about two seconds.
    template <typename Done>
    bool runUntil(std::initializer_list<RtpSessionHandle> readers, Done done) {
        for (int round = 0; round < 400; ++round) {
            for (RtpSessionHandle session : readers) drain(session);
            if (done()) return true;
            QelSelectRunOnce(5);
        }
        return done();
    }

    int32_t count(RtpSessionHandle session, int32_t status) { return statuses_[session][status]; }

    // A datagram for `socket` while the engine sends the reports, within
    // about two seconds; empty when none came.
    static std::vector<uint8_t> receiveReport(const PeerSocket &socket, sockaddr_in *from) {
        for (int round = 0; round < 400; ++round) {
            std::vector<uint8_t> datagram = socket.receive(0, from);
            if (!datagram.empty()) return datagram;
            QelSelectRunOnce(5);
        }
        return {};
    }

    alignas(4) uint8_t buffer_[1500] = {};
    std::map<RtpSessionHandle, std::map<int32_t, int32_t>> statuses_;
    std::map<RtpSessionHandle, RtpPacketInfo> lastMedia_;
};

// ---- Two sessions -----------------------------------------------------------

struct PairCase {
    const char *name;
    bool senderMuxed;
    bool receiverMuxed;
    bool keyed;
    int family;  // both sessions are bound to its loopback address
};

void PrintTo(const PairCase &pair, std::ostream *out) { *out << pair.name; }

// A sender that sends its RTCP from its own port can still report to a
// receiver that takes everything on one port; the receiver's reports then go
// to the sender's RTCP port.
const PairCase kPairs[] = {
    {"NeitherMuxed", false, false, false, AF_INET},
    {"ReceiverMuxedOnly", false, true, false, AF_INET},
    {"BothMuxed", true, true, false, AF_INET},
    {"BothMuxedAndKeyed", true, true, true, AF_INET},
    {"BothMuxedOverIpv6", true, true, false, AF_INET6},
    {"ReceiverMuxedOnlyOverIpv6", false, true, false, AF_INET6},
};

class RtcpMuxPairTest : public RtcpMuxTest, public ::testing::WithParamInterface<PairCase> {
protected:
    void SetUp() override {
        RtcpMuxTest::SetUp();
        const PairCase &pair = GetParam();
        const sockaddr_storage local = loopbackOf(pair.family, 0);
        sender_ = rtpOpenAt(asSockaddr(local), 0, 0, "sender@example.net");
        receiver_ = rtpOpenAt(asSockaddr(local), 0, 0, "receiver@example.net");
        ASSERT_NE(sender_, nullptr);
        ASSERT_NE(receiver_, nullptr);
        if (pair.keyed) {
            const KeyPair senderPair = keysOfA(kSuites[0]);
            const KeyPair receiverPair = keysOfB(kSuites[0]);
            const RtpSrtpKeys senderKeys = senderPair.keys(kSuites[0].suite);
            const RtpSrtpKeys receiverKeys = receiverPair.keys(kSuites[0].suite);
            ASSERT_EQ(rtpSetSrtp(sender_, &senderKeys), 0);
            ASSERT_EQ(rtpSetSrtp(receiver_, &receiverKeys), 0);
        }
        ASSERT_EQ(rtpSetRtcpMux(sender_, pair.senderMuxed ? 1 : 0), 0);
        ASSERT_EQ(rtpSetRtcpMux(receiver_, pair.receiverMuxed ? 1 : 0), 0);
        // Each side's single port, or its two.
        const uint16_t senderRtcpIn = pair.senderMuxed ? rtpGetPort(sender_) : rtcpGetPort(rtcpOf(sender_));
        const uint16_t receiverRtcpIn = pair.receiverMuxed ? rtpGetPort(receiver_) : rtcpGetPort(rtcpOf(receiver_));
        const auto remote = [&](uint16_t port) { return loopbackOf(pair.family, port); };
        ASSERT_EQ(rtpSetRemote(sender_, asSockaddr(remote(rtpGetPort(receiver_)))), 0);
        ASSERT_EQ(rtpSetRemote(receiver_, asSockaddr(remote(pair.receiverMuxed ? senderRtcpIn : rtpGetPort(sender_)))),
                  0);
        ASSERT_EQ(rtcpSetRemote(rtcpOf(sender_), asSockaddr(remote(receiverRtcpIn))), 0);
        // A muxed session's own RTCP address only starts the reports: they go
        // to the RTP remote address. Given the port nobody reads, it shows that.
        PeerSocket nobody;
        ASSERT_EQ(rtcpSetRemote(rtcpOf(receiver_), asSockaddr(remote(pair.receiverMuxed ? nobody.port() : senderRtcpIn))),
                  0);
    }
    void TearDown() override {
        rtpClose(sender_);
        rtpClose(receiver_);
        RtcpMuxTest::TearDown();
    }
    static RtcpSessionHandle rtcpOf(RtpSessionHandle session) { return rtpGetRTCPSession(session); }

    RtpSessionHandle sender_ = nullptr;
    RtpSessionHandle receiver_ = nullptr;
};

TEST_P(RtcpMuxPairTest, StatisticsAndReportsAreThoseOfTwoPorts) {
    const PairCase &pair = GetParam();
    uint8_t packet[12 + kMediaBytes] = {};
    uint16_t lastSent = 0;
    for (uint32_t i = 0; i < kMediaPackets; ++i) {
        RtpPacketInfo info{};
        info.dataOffset = 12;
        info.timestamp = kMediaBytes * i;
        ASSERT_EQ(rtpWrite(sender_, packet, sizeof packet, &info), 0);
        lastSent = info.sequenceNumber;
    }
    RtcpSourceInfo senderSeen{};
    RtcpSourceInfo receiverSeen{};
    ASSERT_TRUE(runUntil({sender_, receiver_}, [&] {
        return rtcpGetSourceInfo(rtcpOf(receiver_), rtpGetSSRC(sender_), &senderSeen) == 0 &&
               senderSeen.senderInfo.packetCount == kMediaPackets && senderSeen.cname[0] != 0 &&
               rtcpGetSourceInfo(rtcpOf(sender_), rtpGetSSRC(receiver_), &receiverSeen) == 0 &&
               receiverSeen.cname[0] != 0 && receiverSeen.reportFromSource.valid != 0;
    }));

    // The receiver's view of the stream and of the sender's SR.
    EXPECT_EQ(count(receiver_, 0), kMediaPackets) << "every media packet, and nothing else, read as media";
    EXPECT_EQ(lastMedia_[receiver_].sequenceNumber, lastSent);
    EXPECT_STREQ(senderSeen.cname, "sender@example.net");
    EXPECT_EQ(senderSeen.senderInfo.octetCount, static_cast<uint32_t>(kMediaPackets * kMediaBytes));
    EXPECT_EQ(senderSeen.reportToSource.extendedHighestSeq & 0xFFFF, lastSent);
    EXPECT_EQ(senderSeen.reportToSource.cumulativeLost, 0u);
    // The sender's view of the receiver's report about it.
    EXPECT_STREQ(receiverSeen.cname, "receiver@example.net");
    EXPECT_EQ(receiverSeen.reportFromSource.extendedHighestSeq & 0xFFFF, lastSent);
    EXPECT_EQ(receiverSeen.reportFromSource.cumulativeLost, 0u);
    // No report became a participant of its own.
    EXPECT_EQ(participantCount(rtcpOf(receiver_)), 1u);
    EXPECT_EQ(participantCount(rtcpOf(sender_)), 1u);
    EXPECT_EQ(rtcpCheckSSRCCollision(rtcpOf(receiver_)), 0);
    EXPECT_EQ(rtcpCheckSSRCCollision(rtcpOf(sender_)), 0);

    // RTCP came over an RTP port exactly where that side muxes.
    EXPECT_EQ(count(receiver_, RTP_ERROR_RTCP) > 0, pair.receiverMuxed);
    EXPECT_EQ(count(sender_, RTP_ERROR_RTCP) > 0, pair.senderMuxed);
    EXPECT_EQ(count(sender_, 0), 0) << "the sender reads no media";
    for (RtpSessionHandle session : {sender_, receiver_}) {
        EXPECT_EQ(srtpStatsOf(session).authenticationFailures, 0u);
        EXPECT_EQ(srtpStatsOf(session).replays, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, RtcpMuxPairTest, ::testing::ValuesIn(kPairs),
                         [](const ::testing::TestParamInfo<PairCase> &tried) { return tried.param.name; });

// ---- One muxed session and a peer socket ----------------------------------

class RtcpMuxSessionTest : public RtcpMuxTest {
protected:
    void SetUp() override {
        RtcpMuxTest::SetUp();
        session_ = rtpOpenEx(0, 0, 0, "muxed@example.net");
        ASSERT_NE(session_, nullptr);
        ASSERT_EQ(rtpSetRtcpMux(session_, 1), 0);
        rtpSetRemoteAddress(session_, kLoopback, peer_.port());
    }
    void TearDown() override {
        rtpClose(session_);
        RtcpMuxTest::TearDown();
    }
    RtcpSessionHandle rtcp() const { return rtpGetRTCPSession(session_); }
    int32_t readOne(RtpPacketInfo *info) { return readExWithin(session_, buffer_, sizeof buffer_, info); }
    bool knowsPeer() const {
        RtcpSourceInfo info{};
        return rtcpGetSourceInfo(rtcp(), kPeerSsrc, &info) == 0;
    }

    PeerSocket peer_;
    RtpSessionHandle session_ = nullptr;
};

struct SecondByteCase {
    int secondByte;
    bool rtcp;
};

// RTCP packet types run from 192 to 223: the RTP payload types 64 to 95 with
// the marker set. Just outside, the datagram is media, marker and all.
const SecondByteCase kSecondBytes[] = {{191, false}, {192, true}, {223, true}, {224, false}};

TEST_F(RtcpMuxSessionTest, OnlySecondBytesOf192To223AreRtcp) {
    for (const SecondByteCase &tried : kSecondBytes) {
        SCOPED_TRACE(tried.secondByte);
        const auto secondByte = static_cast<uint8_t>(tried.secondByte);
        // A word of payload behind the header; as RTCP, one packet of an unknown type or an FIR.
        const std::vector<uint8_t> datagram = rtpPacket(0x80, secondByte, 1, 0, kPeerSsrc, {1, 2, 3, 4});
        for (const int32_t muxed : {1, 0}) {
            ASSERT_EQ(rtpSetRtcpMux(session_, muxed), 0);
            peer_.sendTo(datagram, rtpGetPort(session_));
            RtpPacketInfo info{};
            const int32_t status = readOne(&info);
            if (muxed != 0 && tried.rtcp) {
                EXPECT_EQ(status, RTP_ERROR_RTCP);
                EXPECT_EQ(info.length, static_cast<int32_t>(datagram.size()));
            } else {
                ASSERT_EQ(status, 0) << "media, mux " << muxed;
                EXPECT_EQ(info.marker, 1u);
                EXPECT_EQ(info.payloadType, secondByte & 0x7F);
                EXPECT_EQ(info.ssrc, kPeerSsrc);
            }
        }
    }
    // Only the media was accounted; the RTCP of 192 and 223 names no source.
    RtcpSourceInfo info{};
    ASSERT_EQ(rtcpGetSourceInfo(rtcp(), kPeerSsrc, &info), 0);
    EXPECT_EQ(participantCount(rtcp()), 1u);
}

TEST_F(RtcpMuxSessionTest, MuxedReportsReachTheRtcpSessionAndNotTheMedia) {
    peer_.sendTo(senderReport(kPeerSsrc, 77, 7700), rtpGetPort(session_));
    RtpPacketInfo info{};
    ASSERT_EQ(readOne(&info), RTP_ERROR_RTCP);
    RtcpSourceInfo seen{};
    ASSERT_EQ(rtcpGetSourceInfo(rtcp(), kPeerSsrc, &seen), 0);
    EXPECT_EQ(seen.senderInfo.packetCount, 77u);
    EXPECT_EQ(seen.senderInfo.octetCount, 7700u);
    EXPECT_EQ(seen.senderInfo.rtpTimestamp, 0x12345u);

    // An RR without blocks is 8 bytes, less than an RTP header, and still RTCP.
    const std::vector<uint8_t> compound = receiverReport(kPeerSsrc + 1);
    peer_.sendTo(std::vector<uint8_t>(compound.begin(), compound.begin() + 8), rtpGetPort(session_));
    ASSERT_EQ(readOne(&info), RTP_ERROR_RTCP);
    EXPECT_EQ(info.length, 8);
    EXPECT_EQ(rtcpGetSourceInfo(rtcp(), kPeerSsrc + 1, &seen), 0);

    // The SDES of a whole compound is taken as from the RTCP port.
    peer_.sendTo(compound, rtpGetPort(session_));
    ASSERT_EQ(readOne(&info), RTP_ERROR_RTCP);
    ASSERT_EQ(rtcpGetSourceInfo(rtcp(), kPeerSsrc + 1, &seen), 0);
    EXPECT_STREQ(seen.cname, "peer");

    // A report that carries our SSRC from another port is a collision.
    peer_.sendTo(receiverReport(rtcpGetSSRC(rtcp())), rtpGetPort(session_));
    ASSERT_EQ(readOne(&info), RTP_ERROR_RTCP);
    EXPECT_EQ(rtcpCheckSSRCCollision(rtcp()), 1);
}

TEST_F(RtcpMuxSessionTest, ReportsLeaveFromTheRtpPortForTheRtpRemote) {
    PeerSocket rtcpAddress;
    rtcpSetRemoteAddress(rtcp(), kLoopback, rtcpAddress.port());  // starts the reports
    sockaddr_in from{};
    const std::vector<uint8_t> report = receiveReport(peer_, &from);
    ASSERT_GE(report.size(), 8u);
    EXPECT_EQ(report[1], 201) << "an RR";
    EXPECT_EQ(ntohs(from.sin_port), rtpGetPort(session_));

    // The RTP remote address is followed; off, the reports go from the RTCP
    // port to its own remote address again.
    PeerSocket moved;
    rtpSetRemoteAddress(session_, kLoopback, moved.port());
    ASSERT_FALSE(receiveReport(moved, &from).empty());
    EXPECT_EQ(ntohs(from.sin_port), rtpGetPort(session_));
    ASSERT_EQ(rtpSetRtcpMux(session_, 0), 0);
    ASSERT_FALSE(receiveReport(rtcpAddress, &from).empty());
    EXPECT_EQ(ntohs(from.sin_port), rtcpGetPort(rtcp()));
}

// Every RTCP datagram the session sends on request, not only the timer's
// reports, shares the RTP port while muxed: feedback and the BYE too.
struct SentAtOnceCase {
    const char *name;
    uint8_t packetType;  // looked for among the compound's packets
    int32_t (*send)(RtcpSessionHandle);
};

bool compoundHasType(const std::vector<uint8_t> &compound, uint8_t packetType) {
    for (size_t offset = 0; offset + 4 <= compound.size();) {
        if (compound[offset + 1] == packetType) return true;
        offset += 4 + 4 * static_cast<size_t>(compound[offset + 2] << 8 | compound[offset + 3]);
    }
    return false;
}

TEST_F(RtcpMuxSessionTest, FeedbackAndByeLeaveFromTheRtpPortForTheRtpRemote) {
    const SentAtOnceCase cases[] = {
        {"PLI", 206, [](RtcpSessionHandle rtcp) { return rtcpSendPli(rtcp, kPeerSsrc); }},
        {"FIR", 206, [](RtcpSessionHandle rtcp) { return rtcpSendFir(rtcp, kPeerSsrc); }},
        {"NACK", 205,
         [](RtcpSessionHandle rtcp) {
             const uint16_t lost[] = {7, 9};
             return rtcpSendNack(rtcp, kPeerSsrc, lost, 2);
         }},
        {"BYE", 203, [](RtcpSessionHandle rtcp) { return rtcpSendBye(rtcp, "leaving"); }},
    };
    PeerSocket rtcpAddress;
    rtcpSetRemoteAddress(rtcp(), kLoopback, rtcpAddress.port());
    for (const SentAtOnceCase &sent : cases) {
        SCOPED_TRACE(sent.name);
        ASSERT_EQ(sent.send(rtcp()), 0);
        bool found = false;
        sockaddr_in from{};
        for (int datagram = 0; datagram < 20 && !found; ++datagram) {
            const std::vector<uint8_t> compound = receiveReport(peer_, &from);
            ASSERT_FALSE(compound.empty()) << "nothing reached the RTP remote";
            EXPECT_EQ(ntohs(from.sin_port), rtpGetPort(session_));
            found = compoundHasType(compound, sent.packetType);
        }
        EXPECT_TRUE(found);
    }
    EXPECT_TRUE(rtcpAddress.receive(0, nullptr).empty()) << "something left for the RTCP remote";
}

TEST_F(RtcpMuxSessionTest, OwnReportsComingBackAreDroppedWithoutCollision) {
    rtpSetRemoteAddress(session_, kLoopback, rtpGetPort(session_));
    rtcpSetRemoteAddress(rtcp(), kLoopback, 9);
    ASSERT_TRUE(runUntil({session_}, [&] { return count(session_, RTP_ERROR_RTCP) >= 2; }));
    EXPECT_EQ(rtcpCheckSSRCCollision(rtcp()), 0);
    EXPECT_EQ(participantCount(rtcp()), 0u);
}

TEST_F(RtcpMuxSessionTest, ReadStatusesOfMuxedDatagrams) {
    RtpPacketInfo info{};
    // The wake-up is still what it was, and so is a close.
    ASSERT_EQ(rtpResume(session_), 0);
    EXPECT_EQ(readOne(&info), RTP_ERROR);

    // A compound longer than the buffer is cut, as any datagram, and not processed.
    const std::vector<uint8_t> compound = receiverReport(kPeerSsrc);
    peer_.sendTo(compound, rtpGetPort(session_));
    ASSERT_TRUE(waitReadable(session_->socket.handle));
    EXPECT_EQ(rtpRead(session_, buffer_, 12, &info), RTP_ERROR_TRUNCATED);
    EXPECT_EQ(info.length, static_cast<int32_t>(compound.size()));
    EXPECT_FALSE(knowsPeer());

    // Too short to say anything: consumed as RTCP all the same.
    peer_.sendTo(std::vector<uint8_t>{0x80, 201}, rtpGetPort(session_));
    EXPECT_EQ(readOne(&info), RTP_ERROR_RTCP);

    BlockedReader reader(session_, true);
    ASSERT_TRUE(reader.blocked());
    rtpClose(session_);
    session_ = nullptr;
    ASSERT_TRUE(reader.returned());
    EXPECT_EQ(reader.result(), RTP_ERROR_CLOSED);
}

// Without an RTCP session the datagram stays as it came, for the host's own RTCP.
TEST_F(RtcpMuxTest, WithoutAnRtcpSessionMuxedRtcpIsLeftAsItCame) {
    RtpSessionHandle session = rtpOpen(0, 0, 0);
    ASSERT_NE(session, nullptr);
    ASSERT_EQ(rtpSetRtcpMux(session, 1), 0);
    PeerSocket peer;
    const std::vector<uint8_t> compound = receiverReport(kPeerSsrc);
    peer.sendTo(compound, rtpGetPort(session));
    RtpPacketInfo info{};
    ASSERT_EQ(readWithin(session, buffer_, sizeof buffer_, &info), RTP_ERROR_RTCP);
    ASSERT_EQ(info.length, static_cast<int32_t>(compound.size()));
    EXPECT_EQ(std::memcmp(buffer_, compound.data(), compound.size()), 0);

    RtcpSessionHandle own = rtcpOpen(0x1234, 0, "own@example.net");
    ASSERT_NE(own, nullptr);
    RtcpBuffer datagram{info.length, buffer_};
    EXPECT_EQ(rtcpProcessCompoundRTCPPacket(own, &datagram, 0), 0);
    RtcpSourceInfo seen{};
    EXPECT_EQ(rtcpGetSourceInfo(own, kPeerSsrc, &seen), 0);
    EXPECT_STREQ(seen.cname, "peer");
    EXPECT_EQ(rtcpClose(own), 0);
    EXPECT_EQ(rtpSetRtcpMux(nullptr, 1), QEL_ERROR_INVALID);
    rtpClose(session);
}

// A session attached while muxed reports over the RTP port; the one it
// replaced reports from its own port again.
TEST_F(RtcpMuxSessionTest, AttachingMovesTheMuxToTheNewRtcpSession) {
    RtcpSessionHandle previous = rtcp();
    RtcpSessionHandle next = rtcpOpen(0x4321, 0, "next@example.net");
    ASSERT_NE(next, nullptr);
    ASSERT_EQ(rtpSetRTCPSession(session_, next), 0);
    rtcpSetRemoteAddress(next, kLoopback, 9);
    sockaddr_in from{};
    ASSERT_FALSE(receiveReport(peer_, &from).empty());
    EXPECT_EQ(ntohs(from.sin_port), rtpGetPort(session_));

    PeerSocket previousAddress;
    rtcpSetRemoteAddress(previous, kLoopback, previousAddress.port());
    ASSERT_FALSE(receiveReport(previousAddress, &from).empty());
    EXPECT_EQ(ntohs(from.sin_port), rtcpGetPort(previous));
    EXPECT_EQ(rtcpClose(previous), 0);
}

TEST_F(RtcpMuxSessionTest, SrtcpOnTheRtpPortIsUnprotectedWithTheRtcpKeys) {
    const SuiteCase &suite = kSuites[0];
    const KeyPair ours = keysOfA(suite);
    const RtpSrtpKeys keys = ours.keys(suite.suite);
    ASSERT_EQ(rtpSetSrtp(session_, &keys), 0);
    ReferenceContext peerRtcp(suite.suite, keysOfB(suite).send, ssrc_any_outbound, true);
    ReferenceContext stranger(suite.suite, keyBytes(suite.keyLength, 0x44), ssrc_any_outbound, true);

    RtpPacketInfo info{};
    peer_.sendTo(stranger.protect(receiverReport(kPeerSsrc), true), rtpGetPort(session_));
    ASSERT_EQ(readOne(&info), RTP_ERROR_RTCP);
    EXPECT_FALSE(knowsPeer());
    EXPECT_EQ(srtpStatsOf(session_).authenticationFailures, 1u);

    peer_.sendTo(peerRtcp.protect(receiverReport(kPeerSsrc), true), rtpGetPort(session_));
    ASSERT_EQ(readOne(&info), RTP_ERROR_RTCP);
    RtcpSourceInfo seen{};
    EXPECT_EQ(srtpStatsOf(session_).authenticationFailures, 1u);
    EXPECT_EQ(srtpStatsOf(session_).replays, 0u);
    ASSERT_EQ(rtcpGetSourceInfo(rtcp(), kPeerSsrc, &seen), 0);
    EXPECT_STREQ(seen.cname, "peer");
}

// ---- The receive handler ----------------------------------------------------

struct HandlerRuns {
    std::atomic<int> calls{0};
    std::atomic<uint32_t> ssrc{0};
    std::atomic<std::thread::id> thread{};
    RtcpSessionHandle replaceWith = nullptr;  // the handler removes itself from this session
};

void recordRun(RtcpSessionHandle session, void *context, uint32_t ssrc) {
    auto *runs = static_cast<HandlerRuns *>(context);
    runs->ssrc = ssrc;
    runs->thread = std::this_thread::get_id();
    runs->calls.fetch_add(1);
    if (runs->replaceWith == session) rtcpSetRTCPRecvEventHandler(session, nullptr, nullptr);
}

TEST_F(RtcpMuxSessionTest, ReceiveHandlerRunsOnTheReadersThread) {
    HandlerRuns runs;
    ASSERT_EQ(rtcpSetRTCPRecvEventHandler(rtcp(), recordRun, &runs), 0);
    RtpPacketInfo info{};
    peer_.sendTo(senderReport(kPeerSsrc, 1, 160), rtpGetPort(session_));
    std::thread reader([&] { EXPECT_EQ(readOne(&info), RTP_ERROR_RTCP); });
    const std::thread::id readerId = reader.get_id();
    reader.join();
    EXPECT_EQ(runs.calls.load(), 1);
    EXPECT_EQ(runs.ssrc.load(), kPeerSsrc);
    EXPECT_EQ(runs.thread.load(), readerId);

    // Media and a refused compound call nobody; a handler may remove itself.
    peer_.sendTo(rtpPacket(0x80, 0, 1, 0, kPeerSsrc), rtpGetPort(session_));
    EXPECT_EQ(readOne(&info), 0);
    peer_.sendTo(std::vector<uint8_t>{0x80, 201, 0, 9, 0, 0, 0, 1}, rtpGetPort(session_));  // length overruns
    EXPECT_EQ(readOne(&info), RTP_ERROR_RTCP);
    EXPECT_EQ(runs.calls.load(), 1);
    runs.replaceWith = rtcp();
    peer_.sendTo(receiverReport(kPeerSsrc), rtpGetPort(session_));
    EXPECT_EQ(readOne(&info), RTP_ERROR_RTCP);
    peer_.sendTo(receiverReport(kPeerSsrc), rtpGetPort(session_));
    EXPECT_EQ(readOne(&info), RTP_ERROR_RTCP);
    EXPECT_EQ(runs.calls.load(), 2);
}

// ---- Threads ----------------------------------------------------------------

// A handler's context, checked for a run that outlives its replacement.
struct ReplacedContext {
    std::atomic<bool> running{false};
    std::atomic<bool> retired{false};
    std::atomic<int> calls{0};
    std::atomic<int> runsAfterRetirement{0};
};

void slowRun(RtcpSessionHandle, void *context, uint32_t) {
    auto *runs = static_cast<ReplacedContext *>(context);
    if (runs->retired.load()) runs->runsAfterRetirement.fetch_add(1);
    runs->running = true;
    std::this_thread::sleep_for(200us);  // widens the window a replacement must wait through
    runs->running = false;
    runs->calls.fetch_add(1);
}

// A reader inside the session all along, a peer sending media and RTCP: the
// mux is switched, the handler replaced and finally the session closed.
TEST_F(RtcpMuxSessionTest, SwitchingReplacingAndClosingWhileAReaderIsInside) {
    constexpr int kContexts = 8;
    ReplacedContext contexts[kContexts];
    std::atomic<bool> stop{false};
    std::atomic<int> rtcpReads{0};
    std::atomic<int32_t> lastStatus{kNotReturned};
    std::thread reader([&] {
        alignas(4) uint8_t buffer[1500];
        for (int i = 0; i < 200000; ++i) {
            RtpPacketInfo info{};
            const int32_t status = rtpReadEx(session_, buffer, sizeof buffer, 0, &info);
            if (status == RTP_ERROR_RTCP) rtcpReads.fetch_add(1);
            if (status == RTP_ERROR_CLOSED) {
                lastStatus = status;
                return;
            }
        }
    });
    std::thread sender([&, port = rtpGetPort(session_)] {
        const std::vector<uint8_t> report = receiverReport(kPeerSsrc);
        for (uint16_t i = 0; i < 20000 && !stop.load(); ++i) {
            peer_.sendTo(rtpPacket(0x80, 0, i, 160u * i, kPeerSsrc + 1), port);
            peer_.sendTo(report, port);
            std::this_thread::sleep_for(50us);
        }
    });

    for (int k = 0; k < kContexts; ++k) {
        ASSERT_EQ(rtcpSetRTCPRecvEventHandler(rtcp(), slowRun, &contexts[k]), 0);
        if (k > 0) {
            EXPECT_FALSE(contexts[k - 1].running.load()) << "the replaced handler still runs";
            contexts[k - 1].retired = true;
        }
        for (int i = 0; i < 2000 && contexts[k].calls.load() == 0; ++i) std::this_thread::sleep_for(1ms);
        EXPECT_GT(contexts[k].calls.load(), 0);
        EXPECT_EQ(rtpSetRtcpMux(session_, 0), 0);
        EXPECT_EQ(rtpSetRtcpMux(session_, 1), 0);
    }
    rtpClose(session_);
    session_ = nullptr;
    stop = true;
    sender.join();
    reader.join();
    EXPECT_EQ(lastStatus.load(), RTP_ERROR_CLOSED);
    EXPECT_GT(rtcpReads.load(), 0);
    for (const ReplacedContext &context : contexts) EXPECT_EQ(context.runsAfterRetirement.load(), 0);
}

}  // namespace
