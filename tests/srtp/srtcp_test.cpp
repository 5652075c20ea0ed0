// SRTCP between two keyed sessions on 127.0.0.1, every suite: the
// participant tables fill from protected reports, and a compound that fails
// never reaches the table or the receive handler.
#include <chrono>

#include "rtcp/rtcp_session.h"
#include "srtp_fixture.h"

namespace {

using namespace std::chrono_literals;

// Checks RTCP protection by running the engine on the test's own thread until a table entry or a
// refusal count shows the expected state. Each test first decides where reports go, then polls
// through runUntil, whose condition also fills the structs that are checked afterwards. Raw
// sockets stand in for a peer when a test needs a foreign, captured or repeated compound. The
// counts read from an RTP session include what its RTCP session refused.
constexpr uint32_t kStrangerSsrc = 0x5EC0FFEE;

// Two sessions with RTCP, keyed against each other, reporting every 20 ms
// to each other's RTCP port; the test's thread drives the engine.
class SrtcpTest : public RtpLoopbackTest, public ::testing::WithParamInterface<SuiteCase> {
protected:
    // RTCP is initialised before the sessions are opened, and the keys are set before any test
    // traffic. Only the RTP destinations are set here; a test directs the reports itself.
    void SetUp() override {
        RtpLoopbackTest::SetUp();
        ASSERT_EQ(rtcpInitEx(kLoopback), 0);
        rtcpSetReportPeriod(std::chrono::nanoseconds(20ms).count());
        a_ = rtpOpenEx(0, 0, 0, "a@example.net");
        b_ = rtpOpenEx(0, 0, 0, "b@example.net");
        ASSERT_NE(a_, nullptr);
        ASSERT_NE(b_, nullptr);
        const RtpSrtpKeys keysA = keysA_.keys(GetParam().suite);
        const RtpSrtpKeys keysB = keysB_.keys(GetParam().suite);
        ASSERT_EQ(rtpSetSrtp(a_, &keysA), 0);
        ASSERT_EQ(rtpSetSrtp(b_, &keysB), 0);
        rtpSetRemoteAddress(a_, kLoopback, rtpGetPort(b_));
        rtpSetRemoteAddress(b_, kLoopback, rtpGetPort(a_));
    }
    void TearDown() override {
        rtpClose(a_);
        rtpClose(b_);
        // The period is set without naming a session, so it is put back to 5 s, given in
        // nanoseconds, for whatever runs next in this process.
        rtcpSetReportPeriod(5'000'000'000ULL);
        rtcpEnd();
        RtpLoopbackTest::TearDown();
    }
    RtcpSessionHandle rtcpOf(RtpSessionHandle session) const { return rtpGetRTCPSession(session); }
    // One direction only: reports flow both ways after a second call with the arguments swapped.
    void reportTo(RtpSessionHandle from, RtpSessionHandle to) const {
        rtcpSetRemoteAddress(rtcpOf(from), kLoopback, rtcpGetPort(rtcpOf(to)));
    }

    // Drives the engine until `done` holds, at most two seconds.
    template <typename Done>
    bool runUntil(Done done) {
        // 400 rounds of up to 5 ms make the two seconds. The condition is tested before each round
        // and once more after the last, so a result of the final round still counts.
        for (int round = 0; round < 400; ++round) {
            if (done()) return true;
            QelSelectRunOnce(5);
        }
        return done();
    }
    bool knows(RtpSessionHandle session, uint32_t ssrc, RtcpSourceInfo *info) const {
        return rtcpGetSourceInfo(rtcpOf(session), ssrc, info) == 0;
    }

    // RtpSrtpKeys only points into these vectors, so they are members and outlive the calls that
    // take the keys.
    KeyPair keysA_ = keysOfA(GetParam());
    KeyPair keysB_ = keysOfB(GetParam());
    RtpSessionHandle a_ = nullptr;
    RtpSessionHandle b_ = nullptr;
};

TEST_P(SrtcpTest, ProtectedReportsFillBothParticipantTables) {
    uint8_t packet[172] = {};
    uint16_t lastSent = 0;
    for (uint32_t i = 0; i < 5; ++i) {
        RtpPacketInfo info{};
        info.dataOffset = 12;
        info.timestamp = 160 * i;
        ASSERT_EQ(rtpWrite(a_, packet, sizeof packet, &info), 0);
        // Taken before the read below reuses info and overwrites the number that rtpWrite filled
        // in.
        lastSent = info.sequenceNumber;
        uint8_t buffer[1500];
        ASSERT_EQ(readExWithin(b_, buffer, sizeof buffer, &info), 0);
    }
    reportTo(a_, b_);
    reportTo(b_, a_);
    RtcpSourceInfo aSeenByB{};
    RtcpSourceInfo bSeenByA{};
    // Both structs are refilled on each try, and the checks below use the values of the try that
    // passed. A table entry alone is not enough: the sender counts, the names and B's report block
    // must all be there.
    ASSERT_TRUE(runUntil([&] {
        return knows(b_, rtpGetSSRC(a_), &aSeenByB) && aSeenByB.senderInfo.packetCount == 5 &&
               aSeenByB.cname[0] != 0 && knows(a_, rtpGetSSRC(b_), &bSeenByA) && bSeenByA.cname[0] != 0 &&
               bSeenByA.reportFromSource.valid != 0;
    }));
    EXPECT_STREQ(aSeenByB.cname, "a@example.net");
    EXPECT_EQ(aSeenByB.senderInfo.octetCount, 5u * 160u);  // the payload, not the tag
    EXPECT_STREQ(bSeenByA.cname, "b@example.net");
    // B's report block about A, read back by A.
    EXPECT_EQ(bSeenByA.reportFromSource.extendedHighestSeq & 0xFFFF, lastSent);
    for (RtpSessionHandle session : {a_, b_}) {
        EXPECT_EQ(srtpStatsOf(session).authenticationFailures, 0u);
        EXPECT_EQ(srtpStatsOf(session).replays, 0u);
    }
}

TEST_P(SrtcpTest, FailingCompoundNeverReachesTheTableOrTheHandler) {
    // Static because a lambda passed as a plain function pointer cannot capture a local. The same
    // variable serves every suite in the process, hence the reset on the next line.
    static std::atomic<int> handled{0};
    handled = 0;
    ASSERT_EQ(rtcpSetRTCPRecvEventHandler(
                  rtcpOf(b_), [](RtcpSessionHandle, void *, uint32_t) { handled.fetch_add(1); }, nullptr),
              0);
    // A plain receiver report and an SRTCP one under a stranger's key.
    const std::vector<uint8_t> plainReport = {0x80, 201, 0, 1, 0x5E, 0xC0, 0xFF, 0xEE};
    // The key starts at 0x44, while B receives with the one starting at 0x10. The last argument
    // picks the SRTCP policy, which has the 80-bit tag even under the 32-bit suite.
    ReferenceContext stranger(GetParam().suite, keyBytes(GetParam().keyLength, 0x44), ssrc_any_outbound, true);
    PeerSocket peer;
    peer.sendTo(plainReport, rtcpGetPort(rtcpOf(b_)));
    peer.sendTo(stranger.protect(plainReport, true), rtcpGetPort(rtcpOf(b_)));
    // One failure for the plain report and one for the stranger's. Both carry kStrangerSsrc in
    // bytes 4 to 7, so a leak of either would show in the lookup below.
    ASSERT_TRUE(runUntil([&] { return srtpStatsOf(b_).authenticationFailures == 2; }));
    RtcpSourceInfo info{};
    EXPECT_FALSE(knows(b_, kStrangerSsrc, &info));
    EXPECT_EQ(handled.load(), 0);

    // A's real report, once taken and once replayed.
    PeerSocket tap;
    // A reports to a raw socket, so the test holds the exact protected bytes and decides when and
    // how often B gets them.
    rtcpSetRemoteAddress(rtcpOf(a_), kLoopback, tap.port());
    std::vector<uint8_t> report;
    ASSERT_TRUE(runUntil([&] { return !(report = tap.receive(0)).empty(); }));
    rtcpStop(rtcpOf(a_));
    peer.sendTo(report, rtcpGetPort(rtcpOf(b_)));
    ASSERT_TRUE(runUntil([&] { return knows(b_, rtpGetSSRC(a_), &info); }));
    EXPECT_EQ(handled.load(), 1);
    // The same bytes again have a valid tag but a used index, so they raise replays to 1 while
    // authenticationFailures stays at 2.
    peer.sendTo(report, rtcpGetPort(rtcpOf(b_)));
    ASSERT_TRUE(runUntil([&] { return srtpStatsOf(b_).replays == 1; }));
    EXPECT_EQ(handled.load(), 1);
    EXPECT_EQ(srtpStatsOf(b_).authenticationFailures, 2u);
    ASSERT_EQ(rtcpSetRTCPRecvEventHandler(rtcpOf(b_), nullptr, nullptr), 0);
}

// No RTP session is behind this one, so its keys come through rtcpSetSrtp. It uses A's pair, whose
// send key is the one B receives with. TearDown does not know the handle, so the test closes it.
TEST_P(SrtcpTest, RtcpSessionOnItsOwnIsKeyedByRtcpSetSrtp) {
    RtcpSessionHandle alone = rtcpOpen(0x12345678, 0, "alone@example.net");
    ASSERT_NE(alone, nullptr);
    const RtpSrtpKeys keys = keysA_.keys(GetParam().suite);
    ASSERT_EQ(rtcpSetSrtp(alone, &keys), 0);
    rtcpSetRemoteAddress(alone, kLoopback, rtcpGetPort(rtcpOf(b_)));
    RtcpSourceInfo info{};
    EXPECT_TRUE(runUntil([&] { return knows(b_, 0x12345678, &info) && info.cname[0] != 0; }));
    EXPECT_STREQ(info.cname, "alone@example.net");
    EXPECT_EQ(srtpStatsOf(b_).authenticationFailures, 0u);
    EXPECT_EQ(rtcpClose(alone), 0);
}

INSTANTIATE_TEST_SUITE_P(EverySuite, SrtcpTest, ::testing::ValuesIn(kSuites), suiteName);

}  // namespace
