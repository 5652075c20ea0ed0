// Sequence tracking, jitter and the loss fields of a source's statistics,
// and the accounting of RTP packets sent and received.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <ctime>
#include <ostream>
#include <string>
#include <vector>

#include "session_fixture.h"

namespace {

// A source as a new participant entry starts it.
SequenceStats newSource() {
    SequenceStats stats{};
    // Probation is the number of in-order packets still missing before the source is valid. The
    // zeros matter as well: with maxSeq at 0, a first packet numbered 1 already follows in order
    // and validates the source, while a first packet numbered 100 does not.
    stats.probation = 1;
    return stats;
}

// Arrival time and timestamp are both 0, so the transit stays 0 and the sequence numbers alone
// decide the outcome.
void receive(SequenceStats &stats, const std::vector<uint16_t> &sequenceNumbers) {
    for (uint16_t s : sequenceNumbers) updateSequence(&stats, s, 0, 0);
}

struct SequenceCase {
    const char *name;
    std::vector<uint16_t> received;
    int32_t probation;
    uint16_t maxSeq;
    uint32_t baseSeq;
    // The number that would confirm a pending jump, such as 4001 after a jump to 4000. 65537 is
    // outside the 16-bit range, so no packet can match it and no jump is pending; 0 is the
    // untouched start value of a source on probation.
    uint32_t badSeq;
    // Counts from the packet that validated or resynchronised the source, that packet included:
    // 100 then 101 gives 1.
    uint32_t counted;
    // Holds the wraps times 65536, not the number of wraps, so it can be added to maxSeq directly.
    uint32_t cycles;
};

// 999 then 1000 makes a source valid at maxSeq 1000 with one packet counted.
const SequenceCase kSequenceCases[] = {
    {"first packet 1 is valid at once", {1}, 0, 1, 1, 65537, 1, 0},
    {"first packet 100 is on probation", {100}, 1, 100, 0, 0, 0, 0},
    {"100 then 101 is valid with 101", {100, 101}, 0, 101, 101, 65537, 1, 0},
    {"100 then 200 stays on probation", {100, 200}, 1, 200, 0, 0, 0, 0},
    {"65535 then 0 is no sequence on probation", {65535, 0}, 1, 0, 0, 0, 0, 0},
    {"next in order is counted", {999, 1000, 1001}, 0, 1001, 1000, 65537, 2, 0},
    {"gap of 2999 is counted", {999, 1000, 3999}, 0, 3999, 1000, 65537, 2, 0},
    {"gap of 3000 is a jump", {999, 1000, 4000}, 0, 1000, 1000, 4001, 1, 0},
    {"jump confirmed resynchronises", {999, 1000, 4000, 4001}, 0, 4001, 4001, 65537, 1, 0},
    {"jump not confirmed waits again", {999, 1000, 4000, 4002}, 0, 1000, 1000, 4003, 1, 0},
    {"50 behind is late and counted", {999, 1000, 950}, 0, 1000, 1000, 65537, 2, 0},
    {"100 behind is a jump", {999, 1000, 900}, 0, 1000, 1000, 901, 1, 0},
    {"jump to 65535 is confirmed by 0", {999, 1000, 65535, 0}, 0, 0, 0, 65537, 1, 0},
    {"65535 then 0 wraps once valid", {65534, 65535, 0}, 0, 0, 65535, 65537, 2, 65536},
};

void PrintTo(const SequenceCase &c, std::ostream *os) { *os << c.name; }

class SequenceTracking : public ::testing::TestWithParam<SequenceCase> {};

TEST_P(SequenceTracking, EndsInTheExpectedState) {
    const SequenceCase &c = GetParam();
    SequenceStats stats = newSource();
    receive(stats, c.received);
    EXPECT_EQ(stats.probation, c.probation);
    EXPECT_EQ(stats.maxSeq, c.maxSeq);
    EXPECT_EQ(stats.baseSeq, c.baseSeq);
    EXPECT_EQ(stats.badSeq, c.badSeq);
    EXPECT_EQ(stats.received, c.counted);
    EXPECT_EQ(stats.cycles, c.cycles);
    // After 65534, 65535, 0 the extended number is 65536 + 0, one above 65535, so the order
    // survives the wrap.
    EXPECT_EQ(computeExtendedMaxSeq(&stats), c.cycles + c.maxSeq);
}

INSTANTIATE_TEST_SUITE_P(Table, SequenceTracking, ::testing::ValuesIn(kSequenceCases),
                         [](const ::testing::TestParamInfo<SequenceCase> &param) {
                             std::string name = param.param.name;
                             for (char &ch : name) {
                                 // googletest accepts only letters, digits and underscores in a
                                 // parameter name, so "gap of 3000 is a jump" becomes
                                 // gap_of_3000_is_a_jump. The cast is needed because isalnum is
                                 // undefined for negative char values.
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             }
                             return name;
                         });

TEST(SequenceResynchronisation, RestartsTheCountsButKeepsJitter) {
    SequenceStats stats = newSource();
    updateSequence(&stats, 1, 0, 0);
    updateSequence(&stats, 2, 0, 160);  // transit 160 against 0: jitter 160
    // Called for its side effect: it stores the interval's start values, so that the zeros checked
    // after the resynchronisation show a reset and not fields that were never set.
    computeLossFields(&stats);
    ASSERT_EQ(stats.expectedPrior, 2);
    // 29998 ahead of packet 2 is a jump, so this packet is only remembered; 30001 then confirms it
    // and becomes the new base.
    updateSequence(&stats, 30000, 0, 160);
    updateSequence(&stats, 30001, 0, 160);
    EXPECT_EQ(stats.baseSeq, 30001u);
    EXPECT_EQ(stats.expectedPrior, 0);
    EXPECT_EQ(stats.receivedPrior, 0);
    EXPECT_EQ(stats.transit, 160);
    // The transit kept from packet 2 equals the new one, so the difference is 0 and only the decay
    // acts: 168 >> 4 is 10, which leaves 150.
    EXPECT_EQ(stats.jitter, 160u - ((160u + 8) >> 4));  // the confirming packet still feeds the jitter
    EXPECT_EQ(stats.probation, 0);
}

struct JitterStep {
    uint16_t sequenceNumber;
    uint32_t arrivalTime;
    uint32_t timestamp;
    uint32_t jitter;  // the estimate times 16, after the packet
};

// Transit is timestamp minus arrival time, and each counted packet adds the size of its change and
// takes off (jitter + 8) >> 4. Packet 3 gives 0 + 160 - 0 = 160, packet 4 gives 160 + 160 - 10 =
// 310, and the late packet at the end gives 310 + 32 - 19 = 323.
TEST(Jitter, FollowsTheTransitDifferencesAfterValidation) {
    // The packet that ends probation computes no jitter but gives the
    // transit the next packet is compared with.
    const JitterStep steps[] = {
        {1, 1000, 1000, 0},
        {2, 1160, 1160, 0},
        {3, 1320, 1480, 160},                        // transit 160 larger
        {4, 1480, 1480, 160 + 160 - ((160 + 8) >> 4)},  // 160 smaller counts the same
        {9000, 0, 0, 160 + 160 - ((160 + 8) >> 4)},     // a jump is not counted and leaves jitter
        {3, 0x10, 0xFFFFFFF0u, 310 + 32 - ((310 + 8) >> 4)},  // late, counted; its transit wraps to -32
    };
    SequenceStats stats = newSource();
    for (const JitterStep &step : steps) {
        updateSequence(&stats, step.sequenceNumber, step.arrivalTime, step.timestamp);
        EXPECT_EQ(stats.jitter, step.jitter) << "after sequence number " << step.sequenceNumber;
    }
}

TEST(Jitter, IgnoresTheOffsetBetweenTheSendersClockAndOurs) {
    // A sender's timestamps start at a random value; a steady 20 ms stream
    // has no jitter whatever that offset, from its first counted packet on.
    for (const uint16_t first : {uint16_t{1}, uint16_t{500}}) {
        // The two starts become valid in different ways: 1 with its first packet, 500 only when
        // 501 follows. In both, the validating packet must store its transit without comparing it
        // with the initial 0, or the whole clock offset would enter the jitter.
        SequenceStats stats = newSource();
        for (uint32_t i = 0; i < 10; ++i) {
            updateSequence(&stats, static_cast<uint16_t>(first + i), 7000 + 160 * i, 0x9E3779B9u + 160 * i);
        }
        EXPECT_EQ(stats.jitter, 0u) << "first sequence number " << first;
    }
}

TEST(Jitter, ReportsTheEstimateDividedBy16) {
    SequenceStats stats = newSource();
    updateSequence(&stats, 1, 0, 0);
    updateSequence(&stats, 2, 0, 0);
    updateSequence(&stats, 3, 0, 160);
    EXPECT_EQ(stats.jitter, 160u);
    // The stored estimate is scaled by 16 to keep fractions in an integer; the report field takes
    // the scale off again.
    EXPECT_EQ(computeJitterField(&stats), 10u);
}

TEST(Jitter, HandlesTheLargestTransitSwing) {
    SequenceStats stats = newSource();
    updateSequence(&stats, 1, 0, 0);
    // Negating INT32_MIN overflows a signed 32-bit integer, so the magnitude has to be formed as
    // unsigned. The decay is 8 >> 4, which is 0, and the full 2^31 remains.
    updateSequence(&stats, 2, 0, 0x80000000u);  // difference INT32_MIN: its magnitude is 2^31
    EXPECT_EQ(stats.jitter, 0x80000000u);
}

TEST(LossFields, FractionAndCumulativeLossOfOneInterval) {
    SequenceStats stats = newSource();
    receive(stats, {1, 2, 3, 5, 6, 8, 9, 10});  // 10 expected, 8 received
    // The top 8 bits are the fraction lost, 2 * 256 / 10 = 51, and the low 24 bits the total lost
    // so far. The call also closes the interval, so the next call measures from here.
    EXPECT_EQ(computeLossFields(&stats), (51u << 24) | 2u);
    EXPECT_EQ(stats.expectedPrior, 10);
    EXPECT_EQ(stats.receivedPrior, 8);
    // An interval in which nothing arrived has no fraction; the total stays.
    EXPECT_EQ(computeLossFields(&stats), 2u);
    // Next interval: 11 to 20 without 15, one lost of ten.
    receive(stats, {11, 12, 13, 14, 16, 17, 18, 19, 20});
    // The fraction covers this interval alone, 1 * 256 / 10 = 25, while the total runs on to 20
    // expected less 17 received.
    EXPECT_EQ(computeLossFields(&stats), (25u << 24) | 3u);
}

TEST(LossFields, DuplicatesGiveANegativeCumulativeCount) {
    SequenceStats stats = newSource();
    receive(stats, {1, 2, 3, 4, 5, 3, 4, 5});  // 5 expected, 8 counted
    // 5 - 8 = -3 is stored as a 24-bit two's complement number, 0xFFFFFD. The fraction is 0, since
    // an interval with more packets than expected has no loss.
    EXPECT_EQ(computeLossFields(&stats), (1u << 24) - 3u);
}

TEST(LossFields, FractionIsTruncated) {
    SequenceStats stats = newSource();
    receive(stats, {1, 3});  // 3 expected, 2 received: 256 / 3
    EXPECT_EQ(computeLossFields(&stats) >> 24, 85u);
}

TEST(LossFields, HugeLossKeepsTheLow24BitsAndAnExactFraction) {
    SequenceStats stats = newSource();
    receive(stats, {1});
    // Set by hand in place of 256 real wraps. The lost count 2^24 leaves 0 in its low 24 bits, and
    // 2^32 / (2^24 + 1) truncates to 255; in 32 bits the product would already have become 0.
    stats.cycles = 0x01000000u;  // 2^24 + 1 expected, one received
    stats.maxSeq = 1;
    // 2^24 lost does not fit the 24-bit count; the fraction 2^24 * 256 /
    // (2^24 + 1) needs more than 32 bits on the way.
    EXPECT_EQ(computeLossFields(&stats), 0xFF000000u);
}

class PacketAccounting : public RtcpSessionTest {};

TEST_F(PacketAccounting, ReceivedPacketsFeedTheirSource) {
    EXPECT_EQ(rtcpRTPPacketRecv(session, 0xA, 0, 0, 1), 0);
    EXPECT_EQ(rtcpRTPPacketRecv(session, 0xA, 0, 0, 2), 0);
    // The lambda returns a copy made under the session's lock, so the checks below need no lock.
    const SequenceStats stats = underLock(session, [](RtcpSession &s) { return findParticipant(&s, 0xA)->sequence; });
    EXPECT_EQ(stats.received, 2u);
    EXPECT_EQ(stats.maxSeq, 2);
    EXPECT_EQ(underLock(session, [](RtcpSession &s) { return findParticipant(&s, 0xA)->hasNewData; }), 1u);
}

// The call returns 0 even though the packet is not counted: probation shows only in the entry's
// received count, not in the result.
TEST_F(PacketAccounting, RejectedPacketsStillMarkNewData) {
    EXPECT_EQ(rtcpRTPPacketRecv(session, 0xA, 0, 0, 100), 0);  // on probation
    const RtcpParticipant entry = underLock(session, [](RtcpSession &s) { return *findParticipant(&s, 0xA); });
    EXPECT_EQ(entry.hasNewData, 1u);
    EXPECT_EQ(entry.sequence.received, 0u);
    EXPECT_EQ(entry.reportToSource.ssrc, 0xAu);
}

TEST_F(PacketAccounting, OwnSsrcIsACollisionAndIsNotAccounted) {
    EXPECT_EQ(rtcpRTPPacketRecv(session, kOwnSsrc, 0, 0, 1), RTCP_ERROR_SSRC_COLLISION);
    EXPECT_EQ(rtcpCheckSSRCCollision(session), 1);
    EXPECT_EQ(underLock(session, [](RtcpSession &s) { return s.participantCount; }), 0);
}

TEST_F(PacketAccounting, SentPacketsAreCountedAlsoDuringACollision) {
    const uint64_t before = ntpTimeNow();
    EXPECT_EQ(rtcpRTPPacketSent(session, 160, 8000), 0);
    rtcpRTPPacketRecv(session, kOwnSsrc, 0, 0, 1);
    // The error reports the collision but the packet still counts, giving two packets, 160 + 20
    // octets and the later timestamp.
    EXPECT_EQ(rtcpRTPPacketSent(session, 20, 8160), RTCP_ERROR_SSRC_COLLISION);
    const uint64_t after = ntpTimeNow();

    const SessionSnapshot state(session);
    EXPECT_EQ(state->sentSinceReport, 1u);
    EXPECT_EQ(state->senderInfo.packetCount, 2u);
    EXPECT_EQ(state->senderInfo.octetCount, 180u);
    EXPECT_EQ(state->senderInfo.rtpTimestamp, 8160u);
    // The time stamp is taken inside the call, so it must lie between the two readings around it.
    EXPECT_GE(state->senderInfo.ntpTime, before);
    EXPECT_LE(state->senderInfo.ntpTime, after);
}

TEST(NtpTimeNow, IsTheWallClockInNtpForm) {
    constexpr uint64_t kSecondsFrom1900To1970 = 2208988800ULL;
    const uint64_t ntp = ntpTimeNow();
    const uint64_t unixSeconds = static_cast<uint64_t>(time(nullptr));
    // The upper 32 bits are whole seconds. The two clocks are read one after the other, so a
    // second may tick over in between; the tolerance allows for that.
    EXPECT_NEAR(static_cast<double>(ntp >> 32), static_cast<double>(unixSeconds + kSecondsFrom1900To1970), 2.0);
}

}  // namespace
