// What a keyed session refuses: forged, damaged, replayed, mis-keyed and cut
// datagrams give RTP_ERROR_AUTH (or RTP_ERROR when shorter than the fixed
// header), are counted, and reach neither the caller as media nor the RTCP
// statistics.
#include <functional>

#include "srtp_fixture.h"

namespace {

constexpr uint32_t kPeerSsrc = 0x0BADF00D;

struct RefusalCase {
    const char *name;
    // Turns the peer's well-protected packet into what is sent.
    std::function<std::vector<uint8_t>(std::vector<uint8_t>, const SuiteCase &)> damage;
    int32_t status;
    uint64_t authenticationFailures;
    uint64_t replays;
    bool goodFirst = false;  // the good packet is received before the damaged one
};

std::vector<uint8_t> flipBit(std::vector<uint8_t> packet, size_t at) {
    packet[at] ^= 0x04;
    return packet;
}

const RefusalCase kRefusals[] = {
    {"FlippedPayloadBit", [](std::vector<uint8_t> p, const SuiteCase &) { return flipBit(p, 20); },
     RTP_ERROR_AUTH, 1, 0},
    {"FlippedTagBit", [](std::vector<uint8_t> p, const SuiteCase &) { return flipBit(p, p.size() - 1); },
     RTP_ERROR_AUTH, 1, 0},
    {"FlippedHeaderBit", [](std::vector<uint8_t> p, const SuiteCase &) { return flipBit(p, 5); },
     RTP_ERROR_AUTH, 1, 0},
    {"TruncatedTag", [](std::vector<uint8_t> p, const SuiteCase &) {
         p.pop_back();
         return p;
     },
     RTP_ERROR_AUTH, 1, 0},
    {"TagCutOff", [](std::vector<uint8_t> p, const SuiteCase &s) {
         p.resize(p.size() - static_cast<size_t>(s.rtpTagLength));
         return p;
     },
     RTP_ERROR_AUTH, 1, 0},
    {"FixedHeaderOnly", [](std::vector<uint8_t> p, const SuiteCase &) {
         p.resize(12);
         return p;
     },
     RTP_ERROR_AUTH, 1, 0},
    {"ShorterThanTheFixedHeader", [](std::vector<uint8_t> p, const SuiteCase &) {
         p.resize(11);
         return p;
     },
     RTP_ERROR, 0, 0},
    {"UnderAnotherKey", [](std::vector<uint8_t>, const SuiteCase &s) {
         ReferenceContext stranger(s.suite, keyBytes(s.keyLength, 0x33), ssrc_any_outbound);
         return stranger.protect(rtpPacket(0x80, 0, 7, 160, kPeerSsrc, std::vector<uint8_t>(40, 0x77)));
     },
     RTP_ERROR_AUTH, 1, 0},
    {"Plain", [](std::vector<uint8_t>, const SuiteCase &) {
         return rtpPacket(0x80, 0, 7, 160, kPeerSsrc, std::vector<uint8_t>(40, 0x77));
     },
     RTP_ERROR_AUTH, 1, 0},
    {"Replayed", [](std::vector<uint8_t> p, const SuiteCase &) { return p; }, RTP_ERROR_AUTH, 0, 1, true},
};

struct RefusalParam {
    SuiteCase suite;
    RefusalCase refusal;
};

void PrintTo(const RefusalParam &param, std::ostream *out) { *out << param.suite.name << " " << param.refusal.name; }

std::vector<RefusalParam> everySuiteAndRefusal() {
    std::vector<RefusalParam> params;
    for (const SuiteCase &suite : kSuites)
        for (const RefusalCase &refusal : kRefusals) params.push_back({suite, refusal});
    return params;
}

// A keyed receiver with an RTCP session, so that any accounting would show,
// and the peer's outbound context with the key the receiver expects.
class SrtpRefusalTest : public RtpLoopbackTest, public ::testing::WithParamInterface<RefusalParam> {
protected:
    void SetUp() override {
        RtpLoopbackTest::SetUp();
        ASSERT_EQ(rtcpInitEx(kLoopback), 0);
        receiver_ = rtpOpenEx(0, 0, 0, "receiver@example.net");
        ASSERT_NE(receiver_, nullptr);
        const RtpSrtpKeys keys = receiverKeys_.keys(suite().suite);
        ASSERT_EQ(rtpSetSrtp(receiver_, &keys), 0);
    }
    void TearDown() override {
        rtpClose(receiver_);
        rtcpEnd();
        RtpLoopbackTest::TearDown();
    }
    const SuiteCase &suite() const { return GetParam().suite; }

    // rtpReadEx of the next datagram, which must arrive.
    int32_t receive(RtpPacketInfo *info) {
        uint8_t buffer[1500];
        return readExWithin(receiver_, buffer, sizeof buffer, info);
    }
    // True once the receiver's RTCP session has an entry for the peer.
    bool accounted() const {
        RtcpSourceInfo info{};
        return rtcpGetSourceInfo(rtpGetRTCPSession(receiver_), kPeerSsrc, &info) == 0;
    }

    KeyPair receiverKeys_ = keysOfB(suite());
    ReferenceContext peer_{suite().suite, keysOfA(suite()).send, ssrc_any_outbound};
    PeerSocket socket_;
    RtpSessionHandle receiver_ = nullptr;
};

TEST_P(SrtpRefusalTest, RefusedDatagramIsConsumedCountedAndNeverAccounted) {
    const RefusalCase &refusal = GetParam().refusal;
    const std::vector<uint8_t> good =
        peer_.protect(rtpPacket(0x80, 0, 7, 160, kPeerSsrc, std::vector<uint8_t>(40, 0x77)));
    RtpPacketInfo info{};
    if (refusal.goodFirst) {
        socket_.sendTo(good, rtpGetPort(receiver_));
        ASSERT_EQ(receive(&info), 0);
    }
    socket_.sendTo(refusal.damage(good, suite()), rtpGetPort(receiver_));
    EXPECT_EQ(receive(&info), refusal.status);
    EXPECT_EQ(srtpStatsOf(receiver_).authenticationFailures, refusal.authenticationFailures);
    EXPECT_EQ(srtpStatsOf(receiver_).replays, refusal.replays);
    EXPECT_EQ(accounted(), refusal.goodFirst);

    // The datagram is gone and the stream is unharmed: the next good packet is taken.
    socket_.sendTo(peer_.protect(rtpPacket(0x80, 0, 8, 320, kPeerSsrc, std::vector<uint8_t>(40, 0x78))),
                   rtpGetPort(receiver_));
    ASSERT_EQ(receive(&info), 0);
    EXPECT_EQ(info.ssrc, kPeerSsrc);
    EXPECT_EQ(info.sequenceNumber, 8);
    EXPECT_EQ(info.length, 12 + 40);
    EXPECT_TRUE(accounted());
}

INSTANTIATE_TEST_SUITE_P(EverySuite, SrtpRefusalTest, ::testing::ValuesIn(everySuiteAndRefusal()),
                         [](const ::testing::TestParamInfo<RefusalParam> &param) {
                             return std::string(param.param.suite.name) + "_" + param.param.refusal.name;
                         });

}  // namespace
