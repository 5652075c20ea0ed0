// The RFC 3550 report interval: drawn many times over audiences of many
// members and senders, the intervals spread evenly over 0.5 to 1.5 times
// the RFC's deterministic interval, divided by e - 3/2; and a session in an
// RFC mode schedules, reconsiders and sends its reports by it.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "rtcp/report_interval.h"
#include "session_fixture.h"

namespace {

constexpr double kCompensation = 2.71828182845904523536 - 1.5;
constexpr double kNs = 1e9;

struct IntervalCase {
    const char *name;
    ReportAudience audience;
    uint32_t bandwidthBps;
    double averageBytes;
    bool reduced;
    bool initial;
    double expectedSeconds;  // the RFC's deterministic interval, worked out by hand
};

// 64 kbit/s gives RTCP 400 bytes/s: 100 for the senders, 300 for the receivers.
const IntervalCase kIntervalCases[] = {
    {"AloneKeepsTheMinimum", {1, 0, false}, 64000, 100, false, false, 5.0},
    {"FirstReportHalvesTheMinimum", {1, 0, false}, 64000, 100, false, true, 2.5},
    {"ManyReceiversShareThreeQuarters", {1000, 10, false}, 64000, 120, false, false, 990 * 120 / 300.0},
    {"FewSendersShareOneQuarter", {1000, 10, true}, 64000, 120, false, false, 10 * 120 / 100.0},
    {"SendersAboveAQuarterShareItAll", {40, 20, true}, 64000, 200, false, false, 40 * 200 / 400.0},
    {"ReceiverAmongManySendersSharesItAll", {40, 20, false}, 64000, 200, false, false, 40 * 200 / 400.0},
    {"ReducedMinimumAtOneMegabit", {2, 1, true}, 1000000, 100, true, false, 0.36},
    {"ReducedMinimumHalvedFirst", {2, 1, true}, 1000000, 100, true, true, 0.18},
    {"ReducedMinimumNeverAboveFiveSeconds", {2, 1, true}, 36000, 100, true, false, 5.0},
    {"ReducedModeStillScalesWithMembers", {500, 1, false}, 1000000, 100, true, false, 499 * 100 / 4687.5},
};

class ReportIntervalDistribution : public ::testing::TestWithParam<IntervalCase> {};

TEST_P(ReportIntervalDistribution, SpreadsEvenlyAroundTheRfcInterval) {
    const IntervalCase &c = GetParam();
    ReportIntervalInputs inputs{};
    inputs.audience = c.audience;
    inputs.rtcpBytesPerSecond = rtcpShareBytesPerSecond(c.bandwidthBps);
    inputs.averageReportBytes = c.averageBytes;
    inputs.minimumSeconds = minimumReportSeconds(c.reduced, c.bandwidthBps);
    inputs.initial = c.initial;
    EXPECT_NEAR(deterministicReportSeconds(inputs), c.expectedSeconds, 1e-9);

    QelRandomGenerator random{};
    QelRandomGeneratorConstruct(&random, 20261225);
    constexpr int kDraws = 4000;
    std::array<int, 10> tenths{};
    double lowest = 2.0, highest = 0.0, sum = 0.0;
    for (int i = 0; i < kDraws; ++i) {
        // In units of the deterministic interval, compensation undone: uniform over [0.5, 1.5).
        const double scaled = static_cast<double>(randomisedReportIntervalNs(inputs, &random)) / kNs *
                              kCompensation / c.expectedSeconds;
        lowest = std::min(lowest, scaled);
        highest = std::max(highest, scaled);
        sum += scaled;
        ++tenths[static_cast<size_t>(std::clamp((scaled - 0.5) * 10.0, 0.0, 9.0))];
    }
    EXPECT_GE(lowest, 0.5 - 1e-6);
    EXPECT_LT(highest, 1.5 + 1e-6);
    EXPECT_LT(lowest, 0.51) << "the low end of the range is reached";
    EXPECT_GT(highest, 1.49) << "the high end of the range is reached";
    EXPECT_NEAR(sum / kDraws, 1.0, 0.02);
    for (int count : tenths) EXPECT_NEAR(count, kDraws / 10, 100) << "each tenth of the range is as likely";
}

INSTANTIATE_TEST_SUITE_P(Audiences, ReportIntervalDistribution, ::testing::ValuesIn(kIntervalCases),
                         [](const auto &param) { return std::string(param.param.name); });

// ---- A session in an RFC mode ------------------------------------------------

// An RR from `ssrc` with no blocks: a member that sends no RTP.
std::vector<uint8_t> receiverReportFrom(uint32_t ssrc) {
    return {0x80, 0xC9, 0x00, 0x01, static_cast<uint8_t>(ssrc >> 24), static_cast<uint8_t>(ssrc >> 16),
            static_cast<uint8_t>(ssrc >> 8), static_cast<uint8_t>(ssrc)};
}

// The RFC session's engine is this thread's and is never run, so the timer
// fires only when a test calls its callback, as an expiry would.
class RfcReportSchedule : public RtcpModuleTest {
protected:
    void SetUp() override {
        RtcpModuleTest::SetUp();
        session = rtcpOpenFrom(kOwnSsrc, 0, "me@example.net", kRoom, memory.data(),
                               static_cast<int32_t>(memory.size() * sizeof(uint64_t)));
        ASSERT_NE(session, nullptr);
    }
    void TearDown() override {
        if (session != nullptr) rtcpClose(session);
        RtcpModuleTest::TearDown();
    }

    // Members that have sent an RR, ssrc `first` on.
    void addListeners(uint32_t first, int count) {
        for (int i = 0; i < count; ++i) {
            std::vector<uint8_t> rr = receiverReportFrom(first + static_cast<uint32_t>(i));
            RtcpBuffer buffer{static_cast<int32_t>(rr.size()), rr.data()};
            ASSERT_EQ(rtcpProcessCompoundRTCPPacket(session, &buffer, ntpTimeNow()), 0);
        }
    }
    void retireListeners(uint32_t first, int count) {
        for (int i = 0; i < count; ++i) retireSource(session, first + static_cast<uint32_t>(i));
    }
    void expire() { session->reportTimer.callback(session->reportTimer.context); }
    // Seconds from the last report (or the start) to the timer's due time.
    double scheduledSeconds() {
        return underLock(session, [](RtcpSession &s) {
            return static_cast<double>(s.reportTimer.dueNs - s.lastReportNs) / kNs;
        });
    }
    void moveLastReportBack(double seconds) {
        underLock(session, [&](RtcpSession &s) { return s.lastReportNs -= static_cast<int64_t>(seconds * kNs); });
    }
    // The bounds of an interval drawn from the deterministic `seconds`.
    static void expectDrawnFrom(double drawn, double seconds) {
        EXPECT_GE(drawn, 0.5 * seconds / kCompensation - 1e-3);
        EXPECT_LE(drawn, 1.5 * seconds / kCompensation + 1e-3);
    }

    static constexpr int32_t kRoom = 500;
    std::vector<uint64_t> memory = sessionMemory(kRoom);
    RtcpSession *session = nullptr;
    PeerSocket peer;
};

// The CNAME "me@example.net": a bare RR and SDES of 36 bytes, 64 with UDP and IPv4.
constexpr double kReportBytes = 64;
constexpr double kReceiverShare = 64000 * 0.05 / 8 * 0.75;

TEST_F(RfcReportSchedule, ReconsidersAtExpiryAndSendsOnlyOnceTheNewIntervalHasPassed) {
    ASSERT_EQ(rtcpSetReportInterval(session, RTCP_INTERVAL_RFC3550, 64000), 0);
    addListeners(0x1000, 39);
    rtcpSetRemoteAddress(session, kLoopback, peer.port());
    ASSERT_EQ(session->reportTimer.periodNs, 0) << "each report schedules the next";
    expectDrawnFrom(scheduledSeconds(), 40 * kReportBytes / kReceiverShare);

    // Many join before the timer fires: the interval from the start is
    // worked out again, and the report waits for it.
    addListeners(0x2000, 360);
    expire();
    EXPECT_EQ(peer.drain(), 0) << "no report before the longer interval";
    expectDrawnFrom(scheduledSeconds(), 400 * kReportBytes / kReceiverShare);

    // Once that interval has passed, the report goes, and the next is drawn
    // from the moment it went.
    moveLastReportBack(1000);
    const int64_t before = QelTimestampGet();
    expire();
    std::vector<uint8_t> report;
    ASSERT_TRUE(peer.receive(&report, 2000));
    EXPECT_EQ(report[1], 201) << "an RR";
    EXPECT_GE(session->lastReportNs, before);
    EXPECT_EQ(session->initialReport, 0u);
    expectDrawnFrom(scheduledSeconds(), 400 * kReportBytes / kReceiverShare);

    // Those who said BYE count no more: alone again, the 5 s minimum.
    retireListeners(0x1000, 39);
    retireListeners(0x2000, 360);
    expire();
    EXPECT_EQ(peer.drain(), 0);
    expectDrawnFrom(scheduledSeconds(), 5.0);
    moveLastReportBack(1.5 * 5.0 / kCompensation);
    expire();
    EXPECT_TRUE(peer.receive(&report, 2000)) << "due after the minimum once the others left";
}

TEST_F(RfcReportSchedule, ChangingTheModeWhileReportsRunRestartsTheTimerInTheNewMode) {
    rtcpSetRemoteAddress(session, kLoopback, peer.port());
    ASSERT_EQ(session->reportTimer.periodNs, 5'000'000'000);

    ASSERT_EQ(rtcpSetReportInterval(session, RTCP_INTERVAL_RFC3550_REDUCED, 1000000), 0);
    EXPECT_EQ(session->reportTimer.periodNs, 0);
    EXPECT_EQ(session->reportTimerRunning, 1u);
    expectDrawnFrom(scheduledSeconds(), 0.36 / 2);

    ASSERT_EQ(rtcpSetReportInterval(session, RTCP_INTERVAL_FIXED, 0), 0);
    EXPECT_EQ(session->reportTimer.periodNs, 5'000'000'000);
    EXPECT_EQ(session->reportTimerRunning, 1u);
}

TEST_F(RfcReportSchedule, RefusesUnknownModesAndRfcModesWithoutBandwidth) {
    struct Refused {
        int32_t mode;
        uint32_t bandwidth;
    };
    for (const Refused &r : {Refused{3, 64000}, Refused{-1, 64000}, Refused{RTCP_INTERVAL_RFC3550, 0},
                             Refused{RTCP_INTERVAL_RFC3550_REDUCED, 0}}) {
        EXPECT_EQ(rtcpSetReportInterval(session, r.mode, r.bandwidth), QEL_ERROR_INVALID) << r.mode;
    }
    EXPECT_EQ(session->intervalMode, RTCP_INTERVAL_FIXED) << "a refusal changes nothing";
    EXPECT_EQ(rtcpSetReportInterval(nullptr, RTCP_INTERVAL_FIXED, 0), QEL_ERROR_INVALID);
    EXPECT_EQ(rtcpSetReportInterval(session, RTCP_INTERVAL_FIXED, 0), 0);
}

}  // namespace
