// The NTP/RTP pair of a sender report: when the media clock is known (set,
// or implied by a static payload type of the last packet sent) it is the
// time the report is built and the RTP timestamp of that instant, carried
// forward from the last packet; when it is not, it is the last packet's own.
#include <thread>

#include "qelrtp_rtp.h"
#include "session_fixture.h"

namespace {

using namespace std::chrono_literals;

uint32_t be32(const std::vector<uint8_t> &bytes, size_t at) {
    return (uint32_t{bytes[at]} << 24) | (uint32_t{bytes[at + 1]} << 16) | (uint32_t{bytes[at + 2]} << 8) |
           bytes[at + 3];
}

struct ClockCase {
    const char *name;
    uint8_t payloadType;
    uint32_t rateSet;       // given to rtcpSetClockRate; 0 for none
    uint32_t expectedRate;  // 0: not known, the last packet's pair stays
    bool throughRtpWrite;   // else accounted by rtcpRTPPacketSent, which names no payload type
    uint32_t timestamp;
};

const ClockCase kClockCases[] = {
    {"Pcmu", 0, 0, 8000, true, 1000},
    {"Gsm", 3, 0, 8000, true, 1000},
    {"G723", 4, 0, 8000, true, 1000},
    {"Pcma", 8, 0, 8000, true, 1000},
    {"G722", 9, 0, 8000, true, 1000},
    {"G728", 15, 0, 8000, true, 1000},
    {"G729", 18, 0, 8000, true, 1000},
    {"H261", 31, 0, 90000, true, 1000},
    {"H263", 34, 0, 90000, true, 1000},
    {"H263WrapsTheTimestamp", 34, 0, 90000, true, 0xFFFFFF00u},
    {"DynamicTypeIsNotKnown", 96, 0, 0, true, 1000},
    {"StaticTypeOfAnotherRateIsNotKnown", 10, 0, 0, true, 1000},
    {"RateSetForADynamicType", 96, 48000, 48000, true, 1000},
    {"RateSetWinsOverTheImpliedOne", 0, 16000, 16000, true, 1000},
    {"AccountedByHandIsNotKnown", 0, 0, 0, false, 1000},
    {"AccountedByHandWithARateSet", 0, 44100, 44100, false, 1000},
};

class SenderReportTime : public AttachedRtcpTest, public ::testing::WithParamInterface<ClockCase> {
protected:
    void send(const ClockCase &c) {
        if (!c.throughRtpWrite) {
            ASSERT_EQ(rtcpRTPPacketSent(rtcp, 160, c.timestamp), 0);
            return;
        }
        uint8_t packet[12 + 160] = {};
        RtpPacketInfo info{};
        info.dataOffset = 12;
        info.timestamp = c.timestamp;
        info.payloadType = c.payloadType;
        ASSERT_EQ(rtpWrite(rtp, packet, sizeof packet, &info), 0);
    }
};

TEST_P(SenderReportTime, CarriesTheBuildTimeAtTheClockRateOrElseTheLastPacketsPair) {
    const ClockCase &c = GetParam();
    if (c.rateSet != 0) {
        ASSERT_EQ(rtcpSetClockRate(rtcp, c.rateSet), 0);
    }
    send(c);
    RtcpSourceInfo self{};
    ASSERT_EQ(rtcpGetSourceInfo(rtcp, rtcpGetSSRC(rtcp), &self), 0);
    const uint64_t packetTime = (uint64_t{self.senderInfo.ntpMsw} << 32) | self.senderInfo.ntpLsw;
    ASSERT_EQ(self.senderInfo.rtpTimestamp, c.timestamp);
    std::this_thread::sleep_for(30ms);  // some time for the timestamp to run on

    uint8_t bytes[1470];
    RtcpBuffer buffer{sizeof bytes, bytes};
    const uint64_t before = ntpTimeNow();
    ASSERT_EQ(rtcpCreateRTCPPacket(rtcp, &buffer), 0);
    const uint64_t after = ntpTimeNow();
    const std::vector<uint8_t> report(bytes, bytes + buffer.length);
    ASSERT_GE(report.size(), 28u);
    ASSERT_EQ(report[1], 200) << "an SR";
    const uint64_t srTime = (uint64_t{be32(report, 8)} << 32) | be32(report, 12);
    const uint32_t srTimestamp = be32(report, 16);

    if (c.expectedRate == 0) {
        EXPECT_EQ(srTime, packetTime);
        EXPECT_EQ(srTimestamp, c.timestamp);
        return;
    }
    EXPECT_GE(srTime, before);
    EXPECT_LE(srTime, after);
    // The timestamp of that instant, from the packet's, within one unit.
    const double elapsedSeconds = static_cast<double>(srTime - packetTime) / 4294967296.0;
    const auto expected = static_cast<uint32_t>(
        static_cast<uint64_t>(c.timestamp) + static_cast<uint64_t>(elapsedSeconds * c.expectedRate + 0.5));
    EXPECT_LE(static_cast<uint32_t>(srTimestamp - expected + 1), 2u)
        << "SR timestamp " << srTimestamp << ", expected " << expected;
    EXPECT_GE(srTimestamp - c.timestamp, static_cast<uint32_t>(0.03 * c.expectedRate) - 1)
        << "it ran on for the time slept";
}

INSTANTIATE_TEST_SUITE_P(Rates, SenderReportTime, ::testing::ValuesIn(kClockCases),
                         [](const auto &param) { return std::string(param.param.name); });

TEST_F(RtcpSessionTest, ARateOfZeroReturnsToTheImpliedRateAndANullSessionIsRefused) {
    EXPECT_EQ(rtcpSetClockRate(nullptr, 8000), QEL_ERROR_INVALID);
    ASSERT_EQ(rtcpSetClockRate(session, 8000), 0);
    ASSERT_EQ(rtcpSetClockRate(session, 0), 0);
    ASSERT_EQ(rtcpRTPPacketSent(session, 160, 1000), 0);  // no payload type: the clock is not known
    std::this_thread::sleep_for(5ms);
    uint8_t bytes[1470];
    RtcpBuffer buffer{sizeof bytes, bytes};
    ASSERT_EQ(rtcpCreateRTCPPacket(session, &buffer), 0);
    const std::vector<uint8_t> report(bytes, bytes + buffer.length);
    EXPECT_EQ(be32(report, 16), 1000u) << "the last packet's own timestamp";
}

}  // namespace
