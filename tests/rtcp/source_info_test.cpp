// What rtcpGetSourceInfo reports for the own SSRC, a live source, a
// departed one and an unknown one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <ostream>
#include <string>

#include "session_fixture.h"

namespace {

// Queries one session about different SSRCs and checks which bytes of the caller's structure are
// written, and with what. Sources come into being through received RTP packets; where a test needs
// particular report or CNAME contents, it writes them into the participant entry under the lock. A
// structure prefilled with 0xAB tells a written zero from an untouched byte, while tests that look
// only at values start from a zeroed one.
constexpr uint8_t kUnwritten = 0xAB;

RtcpSourceInfo unwrittenInfo() {
    RtcpSourceInfo info;
    std::memset(&info, kUnwritten, sizeof(info));
    return info;
}

// Works on raw bytes, so one call can span several fields or the whole structure.
bool isUnwritten(const void *bytes, size_t count) {
    const auto *p = static_cast<const uint8_t *>(bytes);
    for (size_t i = 0; i < count; ++i) {
        if (p[i] != kUnwritten) return false;
    }
    return true;
}

// The length is bounded by the field, since a CNAME of 255 characters fills it and leaves no
// terminating zero.
std::string cnameOf(const RtcpSourceInfo &info) { return std::string(info.cname, strnlen(info.cname, sizeof(info.cname))); }

class SourceInformation : public RtcpSessionTest {};

TEST_F(SourceInformation, SelfBeforeSendingHasOnlyTheCname) {
    RtcpSourceInfo info = unwrittenInfo();
    ASSERT_EQ(rtcpGetSourceInfo(session, kOwnSsrc, &info), 0);
    EXPECT_EQ(info.isSelf, 1u);
    EXPECT_EQ(info.senderInfo.valid, 0u);
    // The structure started as 0xAB, so these zeros were written even though the group is marked
    // invalid.
    EXPECT_EQ(info.senderInfo.ntpMsw, 0u);
    EXPECT_EQ(info.senderInfo.packetCount, 0u);
    EXPECT_EQ(info.senderInfo.octetCount, 0u);
    // In contrast to the sender group, only the valid flag is written here. The ranges below begin
    // at fractionLost and cover the group's size less that flag.
    EXPECT_EQ(info.reportFromSource.valid, 0u);
    EXPECT_EQ(info.reportToSource.valid, 0u);
    // Nothing else of the two report groups is written.
    EXPECT_TRUE(isUnwritten(&info.reportFromSource.fractionLost,
                            sizeof(RtcpSourceReportInfo) - sizeof(info.reportFromSource.valid)));
    EXPECT_TRUE(isUnwritten(&info.reportToSource.fractionLost,
                            sizeof(RtcpSourceReportInfo) - sizeof(info.reportToSource.valid)));
    EXPECT_EQ(cnameOf(info), "me@example.net");
    // Zero instead of 0xAB in the last byte shows that the field is filled to its end, not just up
    // to the terminator.
    EXPECT_EQ(info.cname[sizeof(info.cname) - 1], 0);
}

TEST_F(SourceInformation, SelfAfterSendingShowsTheSenderCounters) {
    rtcpRTPPacketSent(session, 160, 1000);
    rtcpRTPPacketSent(session, 160, 1160);
    // The time comes from a clock and cannot be predicted, so it is read from the record. Nothing
    // is sent afterwards, so it still holds when the query splits it into two words.
    const uint64_t ntp = underLock(session, [](RtcpSession &s) { return s.senderInfo.ntpTime; });
    RtcpSourceInfo info{};
    ASSERT_EQ(rtcpGetSourceInfo(session, kOwnSsrc, &info), 0);
    EXPECT_EQ(info.senderInfo.valid, 1u);
    EXPECT_EQ(info.senderInfo.ntpMsw, static_cast<uint32_t>(ntp >> 32));
    EXPECT_EQ(info.senderInfo.ntpLsw, static_cast<uint32_t>(ntp));
    EXPECT_EQ(info.senderInfo.rtpTimestamp, 1160u);
    EXPECT_EQ(info.senderInfo.packetCount, 2u);
    EXPECT_EQ(info.senderInfo.octetCount, 320u);
}

TEST_F(SourceInformation, SourceHeardThroughRtpOnly) {
    rtcpRTPPacketRecv(session, 0xA, 0, 0, 1);
    RtcpSourceInfo info = unwrittenInfo();
    ASSERT_EQ(rtcpGetSourceInfo(session, 0xA, &info), 0);
    EXPECT_EQ(info.isSelf, 0u);
    // For a live source the group is valid even before any sender report has arrived; its other
    // fields are then zero.
    const RtcpSourceSenderInfo noSenderInfo{1, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(&info.senderInfo, &noSenderInfo, sizeof(noSenderInfo)), 0);
    const RtcpSourceReportInfo nothingReported{1, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(&info.reportFromSource, &nothingReported, sizeof(nothingReported)), 0);
    EXPECT_EQ(info.reportToSource.valid, 1u);
    // Sequence number 1 has already been received, but this field follows the last report built,
    // not the reception state.
    EXPECT_EQ(info.reportToSource.extendedHighestSeq, 0u);  // no report built about it yet
    EXPECT_EQ(cnameOf(info), "");
    EXPECT_TRUE(std::all_of(std::begin(info.cname), std::end(info.cname), [](char c) { return c == 0; }));
}

TEST_F(SourceInformation, ReportToSourceIsWhatTheLastReportSaid) {
    // Five expected, eight counted: three duplicates, a cumulative loss of -3.
    for (int s : {1, 2, 3, 4, 5, 3, 4, 5}) rtcpRTPPacketRecv(session, 0xA, 0, 0, static_cast<uint16_t>(s));
    uint8_t packet[1470];
    RtcpBuffer buffer{sizeof(packet), packet};
    // Building the packet is what fills the report about 0xA; without it the fields below would
    // still be zero.
    ASSERT_EQ(rtcpCreateRTCPPacket(session, &buffer), 0);

    RtcpSourceInfo info{};
    ASSERT_EQ(rtcpGetSourceInfo(session, 0xA, &info), 0);
    EXPECT_EQ(info.reportToSource.valid, 1u);
    EXPECT_EQ(info.reportToSource.fractionLost, 0u);
    // The loss of -3 stays a 24-bit two's complement number, 16777216 - 3 = 0xFFFFFD, and is not
    // sign-extended to 32 bits.
    EXPECT_EQ(info.reportToSource.cumulativeLost, (1u << 24) - 3);
    EXPECT_EQ(info.reportToSource.extendedHighestSeq, 5u);
}

TEST_F(SourceInformation, ReportFromSourceSplitsTheLossWord) {
    rtcpRTPPacketRecv(session, 0xA, 0, 0, 1);
    // The lock is held from the lookup to the last write, so the entry cannot be retired or reused
    // in between.
    QelLockGet(&session->lock);
    RtcpParticipant *entry = findParticipant(session, 0xA);
    // The loss word is 0x33FFFFFD: the top 8 bits hold the fraction 51, the low 24 bits the
    // cumulative loss. The query must return them as separate fields.
    entry->reportFromSource = RtcpReportBlock{kOwnSsrc, (51u << 24) | 0xFFFFFDu, 70000, 12, 0x12345678, 65536};
    entry->senderInfo = RtcpSenderInfo{0x0102030405060708ULL, 9, 10, 11};
    QelLockRelease(&session->lock);

    RtcpSourceInfo info{};
    ASSERT_EQ(rtcpGetSourceInfo(session, 0xA, &info), 0);
    const RtcpSourceReportInfo expected{1, 51, 0xFFFFFD, 70000, 12, 0x12345678, 65536};
    EXPECT_EQ(std::memcmp(&info.reportFromSource, &expected, sizeof(expected)), 0);
    const RtcpSourceSenderInfo sender{1, 0x01020304, 0x05060708, 9, 10, 11};
    EXPECT_EQ(std::memcmp(&info.senderInfo, &sender, sizeof(sender)), 0);
}

struct CnameCase {
    int32_t length;
    bool terminated;  // a zero byte follows the text inside the 255-byte field
};

void PrintTo(const CnameCase &c, std::ostream *os) { *os << c.length << " characters"; }

class SourceCname : public RtcpSessionTest, public ::testing::WithParamInterface<CnameCase> {};

TEST_P(SourceCname, IsCopiedUpToItsZeroByte) {
    const std::string text(static_cast<size_t>(GetParam().length), 'c');
    rtcpRTPPacketRecv(session, 0xA, 0, 0, 1);
    QelLockGet(&session->lock);
    RtcpParticipant *entry = findParticipant(session, 0xA);
    buildSdesItem(1, entry->cnameItem, text.c_str(), GetParam().length);
    QelLockRelease(&session->lock);

    RtcpSourceInfo info = unwrittenInfo();
    ASSERT_EQ(rtcpGetSourceInfo(session, 0xA, &info), 0);
    EXPECT_EQ(std::string(info.cname, strnlen(info.cname, sizeof(info.cname))), text);
    // At 255 characters no byte is left after the text. At 254 exactly one is, and it must be zero
    // instead of 0xAB.
    if (GetParam().terminated) {
        EXPECT_TRUE(std::all_of(info.cname + text.size(), std::end(info.cname), [](char c) { return c == 0; }));
    }
}

INSTANTIATE_TEST_SUITE_P(Lengths, SourceCname,
                         ::testing::Values(CnameCase{1, true}, CnameCase{254, true}, CnameCase{255, false}));

TEST_F(SourceInformation, UnknownOrDepartedSourceWritesNothing) {
    rtcpRTPPacketRecv(session, 0xA, 0, 0, 1);
    retireSource(session, 0xA);
    // 0xA was known until it was retired, 0xB never was; the caller gets the same error for both.
    for (uint32_t ssrc : {0xAu, 0xBu}) {
        RtcpSourceInfo info = unwrittenInfo();
        EXPECT_EQ(rtcpGetSourceInfo(session, ssrc, &info), RTCP_ERROR_UNKNOWN_SOURCE);
        // On an error the structure holds nothing from the call, so the return code has to be
        // checked before any field is read.
        EXPECT_TRUE(isUnwritten(&info, sizeof(info)));
    }
}

TEST_F(SourceInformation, OwnSsrcAfterAChangeIsTheNewOne) {
    rtcpSetSSRC(session, 0x2222);
    RtcpSourceInfo info{};
    ASSERT_EQ(rtcpGetSourceInfo(session, 0x2222, &info), 0);
    EXPECT_EQ(info.isSelf, 1u);
    // The old SSRC is neither the session's own any more nor entered in the table as a source by
    // the change.
    EXPECT_EQ(rtcpGetSourceInfo(session, kOwnSsrc, &info), RTCP_ERROR_UNKNOWN_SOURCE);
}

}  // namespace
