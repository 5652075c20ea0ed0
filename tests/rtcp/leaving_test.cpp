// Leaving a session: rtcpSendBye sends at once one compound of SR or RR,
// SDES CNAME and a BYE with the reason, read back here field by field as a
// peer receives it; the reports then stop until the host starts them again.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "session_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

uint32_t be32(const Bytes &bytes, size_t at) {
    return (uint32_t{bytes[at]} << 24) | (uint32_t{bytes[at + 1]} << 16) | (uint32_t{bytes[at + 2]} << 8) |
           bytes[at + 3];
}

// One packet of a compound as a receiver walks it by the length fields.
struct Packet {
    uint8_t type;
    uint8_t count;
    size_t offset;
    size_t bytes;
};

// Every packet of the compound; a length that runs past the end fails the test.
std::vector<Packet> walk(const Bytes &compound) {
    std::vector<Packet> packets;
    for (size_t at = 0; at + 4 <= compound.size();) {
        const size_t bytes = 4 * (1 + (be32(compound, at) & 0xFFFF));
        EXPECT_LE(at + bytes, compound.size()) << "packet at " << at << " runs past the datagram";
        EXPECT_EQ(compound[at] >> 6, 2) << "version";
        packets.push_back({compound[at + 1], static_cast<uint8_t>(compound[at] & 0x1F), at, bytes});
        at += bytes;
    }
    return packets;
}

// The reason a BYE packet carries after its SSRCs, checked for its zero padding.
std::string reasonOf(const Bytes &compound, const Packet &bye) {
    const size_t textAt = bye.offset + 4 + 4 * bye.count;
    if (textAt >= bye.offset + bye.bytes) return "";
    const size_t length = compound[textAt];
    EXPECT_LE(textAt + 1 + length, bye.offset + bye.bytes) << "the reason runs past its packet";
    for (size_t i = textAt + 1 + length; i < bye.offset + bye.bytes; ++i) EXPECT_EQ(compound[i], 0) << "padding";
    EXPECT_LT(bye.offset + bye.bytes - (textAt + 1 + length), 4u) << "padded to the next word only";
    return std::string(compound.begin() + static_cast<std::ptrdiff_t>(textAt + 1),
                       compound.begin() + static_cast<std::ptrdiff_t>(textAt + 1 + length));
}

class Leaving : public RtcpSessionTest {
protected:
    void SetUp() override {
        RtcpSessionTest::SetUp();
        rtcpSetRemoteAddress(session, kLoopback, peer.port());
    }
    Bytes byeArriving(const char *reason) {
        EXPECT_EQ(rtcpSendBye(session, reason), 0);
        Bytes datagram;
        EXPECT_TRUE(peer.receive(&datagram, 2000)) << "nothing arrived";
        return datagram;
    }
    bool reportsRunning() {
        return underLock(session, [](RtcpSession &s) { return s.reportTimerRunning != 0; });
    }

    PeerSocket peer;
};

struct ReasonCase {
    const char *name;
    std::string reason;
    bool null;
    size_t byeBytes;  // SSRC, length byte, text and padding
};

const ReasonCase kReasonCases[] = {
    {"NoReason", "", true, 8},
    {"EmptyReason", "", false, 8},
    {"OneCharacter", "x", false, 12},
    {"ThreeCharactersFillTheWord", "bye", false, 12},
    {"FourCharactersTakeAnotherWord", "done", false, 16},
    {"LongestReason", std::string(255, 'r'), false, 264},
};

class LeavingWithReason : public Leaving, public ::testing::WithParamInterface<ReasonCase> {};

TEST_P(LeavingWithReason, SendsReportSdesAndByeWithTheReasonAndStopsTheReports) {
    const ReasonCase &c = GetParam();
    ASSERT_EQ(rtcpRTPPacketSent(session, 160, 8000), 0);
    const Bytes datagram = byeArriving(c.null ? nullptr : c.reason.c_str());
    const std::vector<Packet> packets = walk(datagram);
    ASSERT_EQ(packets.size(), 3u);
    EXPECT_EQ(packets[0].type, 200) << "an SR: RTP was sent";
    EXPECT_EQ(packets[1].type, 202);
    EXPECT_EQ(be32(datagram, packets[1].offset + 4), kOwnSsrc);
    EXPECT_EQ(datagram[packets[1].offset + 8], 1) << "a CNAME item";
    const Packet &bye = packets[2];
    EXPECT_EQ(bye.type, 203);
    EXPECT_EQ(bye.count, 1);
    EXPECT_EQ(bye.bytes, c.byeBytes);
    EXPECT_EQ(be32(datagram, bye.offset + 4), kOwnSsrc);
    EXPECT_EQ(reasonOf(datagram, bye), c.reason);
    EXPECT_EQ(bye.offset + bye.bytes, datagram.size()) << "the BYE ends the compound";
    EXPECT_FALSE(reportsRunning());
}

INSTANTIATE_TEST_SUITE_P(Reasons, LeavingWithReason, ::testing::ValuesIn(kReasonCases),
                         [](const auto &param) { return std::string(param.param.name); });

TEST_F(Leaving, AReceiverSaysByeBehindAnRrAndMayComeBackLater) {
    const std::vector<Packet> packets = walk(byeArriving("later"));
    ASSERT_EQ(packets.size(), 3u);
    EXPECT_EQ(packets[0].type, 201);
    EXPECT_EQ(packets[2].type, 203);
    EXPECT_FALSE(reportsRunning());
    rtcpSetRemoteAddress(session, kLoopback, peer.port());
    EXPECT_TRUE(reportsRunning()) << "giving the address again starts the reports again";
}

TEST_F(Leaving, ARefusedReasonOrNoAddressSendsNothingAndStopsNothing) {
    const std::string tooLong(256, 'r');
    EXPECT_EQ(rtcpSendBye(session, tooLong.c_str()), QEL_ERROR_INVALID);
    EXPECT_EQ(rtcpSendBye(nullptr, "x"), QEL_ERROR_INVALID);
    EXPECT_TRUE(reportsRunning());
    EXPECT_EQ(peer.drain(), 0);

    RtcpSession *unaddressed = rtcpOpen(0x2222, 0, "other@example.net");
    ASSERT_NE(unaddressed, nullptr);
    EXPECT_EQ(rtcpSendBye(unaddressed, "x"), QEL_ERROR_NOT_FOUND);
    rtcpClose(unaddressed);
}

// A collision BYE due for the SSRC that is leaving is the leaving BYE
// itself; one due for an SSRC given up earlier goes in front of it.
TEST_F(Leaving, ACollisionByeStillDueIsNotSentTwice) {
    ASSERT_EQ(rtcpRTPPacketRecv(session, kOwnSsrc, 0, 0, 1), RTCP_ERROR_SSRC_COLLISION);
    Bytes datagram = byeArriving(nullptr);
    std::vector<Packet> packets = walk(datagram);
    ASSERT_EQ(packets.size(), 3u);
    EXPECT_EQ(packets[2].type, 203);
    EXPECT_EQ(rtcpCheckSSRCCollision(session), 1) << "the collision stays the host's to clear";

    rtcpSetRemoteAddress(session, kLoopback, peer.port());
    ASSERT_EQ(rtcpRTPPacketRecv(session, kOwnSsrc, 0, 0, 1), RTCP_ERROR_SSRC_COLLISION);
    ASSERT_EQ(rtcpSetSSRC(session, 0x33333333), 0);
    datagram = byeArriving(nullptr);
    packets = walk(datagram);
    ASSERT_EQ(packets.size(), 4u);
    EXPECT_EQ(packets[2].type, 203);
    EXPECT_EQ(be32(datagram, packets[2].offset + 4), kOwnSsrc) << "the SSRC that collided";
    EXPECT_EQ(packets[3].type, 203);
    EXPECT_EQ(be32(datagram, packets[3].offset + 4), 0x33333333u) << "the SSRC leaving";
}

// ---- Leaving while the engine's thread sends reports -----------------------

struct ThreadedMode {
    const char *name;
    int32_t mode;
    uint32_t bandwidthBps;  // 1 Gbit/s in the reduced mode: reports a fraction of a millisecond apart
};

class LeavingUnderReports : public RtcpModuleTest, public ::testing::WithParamInterface<ThreadedMode> {
protected:
    void TearDown() override {
        rtcpSetReportPeriod(5'000'000'000ULL);
        RtcpModuleTest::TearDown();
    }
};

// The sessions live on an engine thread that sends their reports all the
// while; this thread says BYE and closes each. The BYE is the last
// datagram the peer gets, whichever report was under way.
TEST_P(LeavingUnderReports, TheByeIsTheLastDatagramAndCloseFollowsSafely) {
    using namespace std::chrono_literals;
    rtcpSetReportPeriod(2'000'000);  // 2 ms in the fixed mode
    constexpr int kRounds = 10;
    PeerSocket peer;
    std::atomic<RtcpSession *> current{nullptr};
    std::atomic<int> closedRounds{0};
    std::atomic<bool> stop{false};

    std::thread engineThread([&] {
        QelSelectEngine *engine = nullptr;
        ASSERT_EQ(QelSelectConstruct(&engine, 16, 16), 0);
        const auto end = std::chrono::steady_clock::now() + 60s;
        for (int round = 0; round < kRounds && !stop.load() && std::chrono::steady_clock::now() < end; ++round) {
            RtcpSession *session = rtcpOpen(0x7000 + static_cast<uint32_t>(round), 0, "threads@127.0.0.1");
            ASSERT_NE(session, nullptr);
            ASSERT_EQ(rtcpSetReportInterval(session, GetParam().mode, GetParam().bandwidthBps), 0);
            rtcpSetRemoteAddress(session, kLoopback, peer.port());
            current.store(session);
            while (closedRounds.load() <= round && !stop.load() && std::chrono::steady_clock::now() < end)
                QelSelectRunOnce(1);
        }
        QelSelectDestruct(engine, 16);
    });

    const auto end = std::chrono::steady_clock::now() + 60s;
    for (int round = 0; round < kRounds && std::chrono::steady_clock::now() < end; ++round) {
        RtcpSession *session = nullptr;
        while ((session = current.exchange(nullptr)) == nullptr && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(1ms);
        ASSERT_NE(session, nullptr);
        const uint32_t ssrc = rtcpGetSSRC(session);
        // A few reports first, so that the timer is busy when the BYE comes.
        Bytes datagram;
        for (int reports = 0; reports < 3;) {
            ASSERT_TRUE(peer.receive(&datagram, 10000)) << "no reports from the engine's thread";
            if (be32(datagram, 4) == ssrc) ++reports;
        }
        ASSERT_EQ(rtcpSendBye(session, "threads"), 0);
        Bytes last;
        while (peer.receive(&datagram, 200)) last = datagram;
        const std::vector<Packet> packets = walk(last);
        ASSERT_FALSE(packets.empty());
        EXPECT_EQ(packets.back().type, 203) << "round " << round << ": a report came after the BYE";
        EXPECT_EQ(reasonOf(last, packets.back()), "threads");
        rtcpClose(session);
        closedRounds.store(round + 1);
    }
    stop.store(true);
    engineThread.join();
    EXPECT_EQ(closedRounds.load(), kRounds);
}

INSTANTIATE_TEST_SUITE_P(Modes, LeavingUnderReports,
                         ::testing::Values(ThreadedMode{"Fixed", RTCP_INTERVAL_FIXED, 0},
                                           ThreadedMode{"Reduced", RTCP_INTERVAL_RFC3550_REDUCED, 1'000'000'000}),
                         [](const auto &param) { return std::string(param.param.name); });

}  // namespace
