// Streams and discontinuities: a new SSRC starts a new stream after the old
// one's frames, the old source's stragglers are dropped, a sender that jumps
// its numbering or its timestamps is followed, a pause in speech is not a
// loss.
#include "playout_fixture.h"

namespace {

using namespace playout_test;

constexpr uint32_t kOtherSsrc = 0x0BADF00D;

class PlayoutStreams : public PlayoutFixture {
  protected:
    void SetUp() override { open(defaultConfig()); }
};

std::vector<Packet> withSsrc(std::vector<Packet> packets, uint32_t ssrc) {
    for (Packet &packet : packets) packet.ssrc = ssrc;
    return packets;
}

std::vector<Packet> joined(std::vector<Packet> first, const std::vector<Packet> &second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

TEST_F(PlayoutStreams, ANewSsrcFollowsTheOldStreamsLastFramesAndIsMarkedNew) {
    // The new sender starts right after the old one stops, while the old
    // one's last frames are still held.
    const std::vector<Packet> packets =
        joined(regularStream(10, 1000, 0), withSsrc(regularStream(10, 50000, 777777, 10 * kStep), kOtherSsrc));
    const std::vector<Out> out = run(packets);
    ASSERT_EQ(out.size(), 20u);
    for (size_t k = 0; k < out.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(out[k].kind, RTP_PLAYOUT_FRAME);
        EXPECT_EQ(out[k].ssrc, k < 10 ? kSsrc : kOtherSsrc);
        EXPECT_EQ(out[k].newStream, k == 0 || k == 10 ? 1 : 0);
        EXPECT_EQ(out[k].sequence, k < 10 ? 1000 + k : 50000 + (k - 10));
    }
    EXPECT_EQ(stats().streams, 2u);
    EXPECT_EQ(stats().lost, 0u);
}

TEST_F(PlayoutStreams, TheReplacedSourceIsDroppedWhenLateAndANewStreamWhenItComesBack) {
    for (const Packet &packet : regularStream(5, 1000)) ASSERT_EQ(put(packet), RTP_PLAYOUT_STORED);
    Packet other;
    other.ssrc = kOtherSsrc;
    other.sequence = 9;
    other.timestamp = 5 * kStep;
    other.arrival = 5 * kStep;
    ASSERT_EQ(put(other), RTP_PLAYOUT_STORED);

    Packet straggler = regularStream(5, 1000)[3];  // the old source's, already stored once
    straggler.salt = 1;
    EXPECT_EQ(put(straggler), RTP_PLAYOUT_OLD_SOURCE);
    Packet back = regularStream(6, 1000)[5];  // the old source's next: it has come back
    back.arrival = 6 * kStep;
    EXPECT_EQ(put(back), RTP_PLAYOUT_STORED);

    const std::vector<Out> out = drain(100000);
    ASSERT_EQ(out.size(), 7u);
    EXPECT_EQ(out[5].ssrc, kOtherSsrc);
    EXPECT_EQ(out[5].newStream, 1);
    EXPECT_EQ(out[6].ssrc, kSsrc);
    EXPECT_EQ(out[6].sequence, 1005);
    EXPECT_EQ(out[6].newStream, 1);
    const RtpPlayoutStats counts = stats();
    EXPECT_EQ(counts.oldSource, 1u);
    EXPECT_EQ(counts.streams, 3u);
    expectCountsAddUp();
}

TEST_F(PlayoutStreams, WhileAnOldStreamFillsEverySlotTheNewOneWaitsForRoom) {
    RtpPlayoutConfig config = defaultConfig();
    config.capacity = 4;
    open(config);
    for (const Packet &packet : regularStream(4, 1000)) ASSERT_EQ(put(packet), RTP_PLAYOUT_STORED);
    std::vector<Packet> next = withSsrc(regularStream(2, 7, 0, 4 * kStep), kOtherSsrc);
    EXPECT_EQ(put(next[0]), RTP_PLAYOUT_FULL);
    EXPECT_EQ(drain(kDelay).size(), 1u);
    EXPECT_EQ(put(next[1]), RTP_PLAYOUT_STORED);
    const std::vector<Out> out = drain(100000);
    EXPECT_EQ(sequencesOf(out), (std::vector<uint16_t>{1001, 1002, 1003, 8}));
    EXPECT_EQ(out.back().newStream, 1);
    EXPECT_EQ(stats().full, 1u);
    expectCountsAddUp();
}

TEST_F(PlayoutStreams, WithoutAConfiguredTypeEachStreamKeepsItsFirstPacketsType) {
    RtpPlayoutConfig config = defaultConfig();
    config.payloadType = -1;
    open(config);
    std::vector<Packet> first = regularStream(3, 1000);
    for (Packet &packet : first) packet.payloadType = 8;
    first[1].payloadType = 101;  // an event on the same SSRC
    EXPECT_EQ(put(first[0]), RTP_PLAYOUT_STORED);
    EXPECT_EQ(put(first[1]), RTP_PLAYOUT_WRONG_TYPE);
    EXPECT_EQ(put(first[2]), RTP_PLAYOUT_STORED);
    Packet other = withSsrc(regularStream(1, 5, 0, 3 * kStep), kOtherSsrc)[0];
    other.payloadType = 0;
    EXPECT_EQ(put(other), RTP_PLAYOUT_STORED);
    EXPECT_EQ(stats().wrongPayloadType, 1u);

    RtpPlayoutFrame frame{};
    const uint8_t expected[] = {8, 8, 8, 0};  // the lost frame has its stream's type
    for (uint8_t type : expected) {
        ASSERT_NE(rtpPlayoutGet(playout_, 100000, &frame), RTP_PLAYOUT_NOT_DUE);
        EXPECT_EQ(frame.payloadType, type);
    }
}

struct JumpCase {
    const char *name;
    int32_t jump;         // added to the numbering after the tenth packet
    int32_t firstResult;  // what the first packet after the jump gets
};

class PlayoutSequenceJump : public PlayoutStreams, public ::testing::WithParamInterface<JumpCase> {};

TEST_P(PlayoutSequenceJump, TheStreamGoesOnAfterTheJumpWithoutALoss) {
    const JumpCase &jump = GetParam();
    std::vector<Packet> packets = regularStream(30, 1000);
    for (size_t k = 10; k < packets.size(); ++k) packets[k].sequence = static_cast<uint16_t>(packets[k].sequence + jump.jump);
    for (size_t k = 0; k < 10; ++k) ASSERT_EQ(put(packets[k]), RTP_PLAYOUT_STORED);
    EXPECT_EQ(put(packets[10]), jump.firstResult);
    std::vector<Packet> rest(packets.begin() + 11, packets.end());
    const std::vector<Out> out = run(rest);
    // Packets 10 to 12 come while the window has been quiet for no longer
    // than the delay; the one after them is followed.
    std::vector<uint16_t> expected = sequenceRange(1000, 10);
    const std::vector<uint16_t> after = sequenceRange(static_cast<uint16_t>(1013 + jump.jump), 17);
    expected.insert(expected.end(), after.begin(), after.end());
    EXPECT_EQ(sequencesOf(out), expected);
    EXPECT_EQ(stats().ahead + stats().late, 3u);
    EXPECT_TRUE(sequencesOf(out, RTP_PLAYOUT_LOST).empty());
    for (const Out &o : out) EXPECT_EQ(o.newStream, o.sequence == 1000 ? 1 : 0);
    EXPECT_EQ(stats().sequenceJumps, 1u);
    expectCountsAddUp();
}

INSTANTIATE_TEST_SUITE_P(Jumps, PlayoutSequenceJump,
                         ::testing::Values(JumpCase{"Ahead", 1000, RTP_PLAYOUT_AHEAD},
                                           JumpCase{"HalfWayRound", 30000, RTP_PLAYOUT_AHEAD},
                                           JumpCase{"Back", -1000, RTP_PLAYOUT_LATE}),
                         caseName<JumpCase>);

TEST_F(PlayoutStreams, StrayPacketsFarAwayDoNotMoveAStreamThatGoesOn) {
    // Even two in a row with consecutive numbers, as a jump would bring.
    std::vector<Packet> packets = regularStream(20, 1000);
    for (uint16_t k = 0; k < 2; ++k) {
        Packet stray = packets[10];
        stray.sequence = static_cast<uint16_t>(40000 + k);
        stray.arrival += 1;
        packets.push_back(stray);
    }
    const std::vector<Out> out = run(packets);
    EXPECT_EQ(sequencesOf(out), sequenceRange(1000, 20));
    EXPECT_EQ(stats().ahead + stats().late, 2u);
    EXPECT_EQ(stats().sequenceJumps, 0u);
}

struct TimestampJumpCase {
    const char *name;
    uint32_t timestampJump;  // added to the timestamps from the tenth packet on
    uint32_t arrivalJump;    // added to the arrivals from the tenth packet on
    uint8_t marker;          // on the tenth packet
    uint32_t timingResets;
    size_t lost;             // the packet left out
};

class PlayoutTimestampJump : public PlayoutStreams, public ::testing::WithParamInterface<TimestampJumpCase> {};

TEST_P(PlayoutTimestampJump, FramesKeepFlowingAtTheirPaceAndALossKeepsItsLength) {
    const TimestampJumpCase &jump = GetParam();
    std::vector<Packet> packets = regularStream(30, 1000);
    for (size_t k = 10; k < packets.size(); ++k) {
        packets[k].timestamp += jump.timestampJump;
        packets[k].arrival += jump.arrivalJump;
    }
    packets[10].marker = jump.marker;
    packets.erase(packets.begin() + static_cast<std::ptrdiff_t>(jump.lost));
    const std::vector<Out> out = run(packets, 3 * kDelay, 1);
    EXPECT_EQ(sequencesOf(out), sequenceRange(1000, 30));
    EXPECT_EQ(sequencesOf(out, RTP_PLAYOUT_LOST), (std::vector<uint16_t>{static_cast<uint16_t>(1000 + jump.lost)}));
    for (const Out &o : out) {
        const size_t k = static_cast<uint16_t>(o.sequence - 1000);
        SCOPED_TRACE(k);
        if (o.kind == RTP_PLAYOUT_LOST) {
            EXPECT_EQ(o.duration, kStep);
        }
        // Handed out at its arrival plus the delay: no stall, no rush.
        if (o.kind == RTP_PLAYOUT_FRAME) {
            EXPECT_EQ(o.now, packets[k < jump.lost ? k : k - 1].arrival + kDelay);
        }
    }
    EXPECT_EQ(stats().timingResets, jump.timingResets);
}

INSTANTIATE_TEST_SUITE_P(
    Jumps, PlayoutTimestampJump,
    ::testing::Values(TimestampJumpCase{"PauseInSpeech", 8000, 8000, 1, 0, 14},
                      // The gap spans the pause: its length is the step learnt before.
                      TimestampJumpCase{"LossAtThePausesEnd", 8000, 8000, 1, 0, 10},
                      TimestampJumpCase{"TimestampsForward", 1000000, 0, 0, 1, 14},
                      TimestampJumpCase{"TimestampsBack", static_cast<uint32_t>(-1000000), 0, 0, 1, 14},
                      TimestampJumpCase{"TimestampsHalfWayRound", 0x80000000U, 0, 0, 1, 14}),
    caseName<TimestampJumpCase>);

}  // namespace
