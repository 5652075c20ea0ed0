// Order, loss and drops within one stream: reordered packets take their
// places, a missing frame is reported lost only when a later one shows the
// gap and its time has come, duplicates and late packets are dropped and
// counted, and numbering and timestamps wrap.
#include <set>

#include "playout_fixture.h"

namespace {

using namespace playout_test;

class PlayoutOrder : public PlayoutFixture {
  protected:
    void SetUp() override { open(defaultConfig()); }
};

TEST_F(PlayoutOrder, SixteenSwappedPairsComeOutInOrderWithNoFrameMissing) {
    std::vector<Packet> packets = regularStream(100);
    for (int32_t pair = 0; pair < 16; ++pair) {
        const size_t first = static_cast<size_t>(4 + pair * 6);
        std::swap(packets[first].arrival, packets[first + 1].arrival);
        packets[first].arrival += 40;  // the earlier number arrives a little after the later one
    }
    const std::vector<Out> out = run(packets);
    EXPECT_EQ(sequencesOf(out), sequenceRange(1000, 100));
    EXPECT_TRUE(sequencesOf(out, RTP_PLAYOUT_LOST).empty());
    const RtpPlayoutStats counts = stats();
    EXPECT_EQ(counts.played, 100u);
    EXPECT_EQ(counts.lost, 0u);
    EXPECT_EQ(counts.late, 0u);
    expectCountsAddUp();
}

TEST_F(PlayoutOrder, FramesAreHandedOutAtTheirTimestampPlusTheDelay) {
    // Arrivals jitter by up to a step, the playout keeps the sender's pace.
    std::vector<Packet> packets = regularStream(20, 7, 1000, 5000);
    for (size_t k = 0; k < packets.size(); ++k) packets[k].arrival += static_cast<uint32_t>((k * 37) % kStep);
    const std::vector<Out> out = run(packets, 3 * kDelay, 1);
    ASSERT_EQ(out.size(), 20u);
    for (size_t k = 0; k < out.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(out[k].kind, RTP_PLAYOUT_FRAME);
        EXPECT_EQ(out[k].now, 5000 + kDelay + static_cast<uint32_t>(k) * kStep);
        EXPECT_EQ(out[k].duration, k == 0 ? 0 : kStep);
    }
    EXPECT_EQ(out[0].newStream, 1);
    EXPECT_EQ(out[1].newStream, 0);
}

TEST_F(PlayoutOrder, NothingIsDueBeforeItsTimeAndALossOnlyOnceALaterFrameShowsIt) {
    Packet first;
    first.sequence = 10;
    first.timestamp = 8000;
    first.arrival = 100;
    ASSERT_EQ(put(first), RTP_PLAYOUT_STORED);
    EXPECT_TRUE(drain(100 + kDelay - 1).empty());
    ASSERT_EQ(drain(100 + kDelay).size(), 1u);

    // Number 11 is missing; with nothing after it held there is no loss,
    // however late it gets: a pause or the end of the stream.
    EXPECT_TRUE(drain(100 + 50 * kDelay).empty());

    Packet third = first;
    third.sequence = 12;
    third.timestamp = 8000 + 2 * kStep;
    third.arrival = 100 + 2 * kStep;
    ASSERT_EQ(put(third), RTP_PLAYOUT_STORED);
    // 11 was due a step after 10; it is reported lost then and not before.
    EXPECT_TRUE(drain(100 + kDelay + kStep - 1).empty());
    const std::vector<Out> lost = drain(100 + kDelay + kStep);
    ASSERT_EQ(lost.size(), 1u);
    EXPECT_EQ(lost[0].kind, RTP_PLAYOUT_LOST);
    EXPECT_EQ(lost[0].sequence, 11);
    EXPECT_EQ(lost[0].timestamp, 8000 + kStep);
    EXPECT_EQ(lost[0].duration, kStep);
    EXPECT_EQ(lost[0].ssrc, kSsrc);
    const std::vector<Out> after = drain(100 + kDelay + 2 * kStep);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].kind, RTP_PLAYOUT_FRAME);
    EXPECT_EQ(after[0].sequence, 12);
}

struct LossCase {
    const char *name;
    std::set<int32_t> dropped;  // indexes into a stream of 60
};

class PlayoutLoss : public PlayoutOrder, public ::testing::WithParamInterface<LossCase> {};

TEST_P(PlayoutLoss, EachDroppedPacketIsOneLostFrameInItsPlace) {
    const LossCase &loss = GetParam();
    const std::vector<Packet> full = regularStream(60, 65500, 0xFFFFF000);
    std::vector<Packet> sent;
    for (size_t k = 0; k < full.size(); ++k) {
        if (loss.dropped.count(static_cast<int32_t>(k)) == 0) sent.push_back(full[k]);
    }
    const std::vector<Out> out = run(sent);
    EXPECT_EQ(sequencesOf(out), sequenceRange(65500, 60));
    for (const Out &o : out) {
        const int32_t index = static_cast<uint16_t>(o.sequence - 65500);
        SCOPED_TRACE(index);
        EXPECT_EQ(o.kind, loss.dropped.count(index) != 0 ? RTP_PLAYOUT_LOST : RTP_PLAYOUT_FRAME);
        EXPECT_EQ(o.timestamp, 0xFFFFF000 + static_cast<uint32_t>(index) * kStep);
        if (o.kind == RTP_PLAYOUT_LOST) {
            EXPECT_EQ(o.duration, kStep);
        }
    }
    EXPECT_EQ(stats().lost, loss.dropped.size());
    expectCountsAddUp();
}

INSTANTIATE_TEST_SUITE_P(
    Patterns, PlayoutLoss,
    ::testing::Values(LossCase{"One", {30}}, LossCase{"SecondOfStream", {1}}, LossCase{"BurstOfFour", {20, 21, 22, 23}},
                      LossCase{"EveryTwentieth", {5, 25, 45}}, LossCase{"BeforeAnyStepIsKnown", {1, 2}},
                      LossCase{"LongerThanTheDelay", {10, 11, 12, 13, 14, 15, 16, 17}}),
    caseName<LossCase>);

struct DropCase {
    const char *name;
    std::vector<uint16_t> order;    // sequence numbers as put, all at arrival 0 unless late
    uint16_t lateAfterDrainOf;      // put the last one after draining this many frames (0: none)
    int32_t expected;               // result of the last put
};

class PlayoutDrop : public PlayoutOrder, public ::testing::WithParamInterface<DropCase> {};

TEST_P(PlayoutDrop, TheLastPacketIsDroppedAndCounted) {
    const DropCase &drop = GetParam();
    auto packetFor = [](uint16_t sequence) {
        Packet packet;
        packet.sequence = sequence;
        packet.timestamp = static_cast<uint32_t>(sequence - 100) * kStep;
        packet.arrival = packet.timestamp;
        packet.salt = 1;
        return packet;
    };
    for (size_t k = 0; k + 1 < drop.order.size(); ++k) ASSERT_EQ(put(packetFor(drop.order[k])), RTP_PLAYOUT_STORED);
    if (drop.lateAfterDrainOf != 0) {
        ASSERT_EQ(drain((drop.lateAfterDrainOf - 1) * kStep + kDelay).size(), drop.lateAfterDrainOf);
    }
    Packet last = packetFor(drop.order.back());
    last.salt = 2;  // a copy with other bytes must not replace the first
    EXPECT_EQ(put(last), drop.expected);

    const RtpPlayoutStats counts = stats();
    EXPECT_EQ(counts.duplicates, drop.expected == RTP_PLAYOUT_DUPLICATE ? 1u : 0u);
    EXPECT_EQ(counts.late, drop.expected == RTP_PLAYOUT_LATE ? 1u : 0u);
    EXPECT_EQ(counts.ahead, drop.expected == RTP_PLAYOUT_AHEAD ? 1u : 0u);
    drain(100000);  // what comes out is checked to be what was stored first, never the copy
    expectCountsAddUp();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlayoutDrop,
    ::testing::Values(DropCase{"DuplicateOfAHeldFrame", {100, 101, 102, 101}, 0, RTP_PLAYOUT_DUPLICATE},
                      DropCase{"DuplicateOfTheLatestFrame", {100, 101, 102, 102}, 0, RTP_PLAYOUT_DUPLICATE},
                      DropCase{"FrameAlreadyHandedOut", {100, 101, 102, 101}, 2, RTP_PLAYOUT_LATE},
                      DropCase{"FrameAlreadyReportedLost", {100, 102, 103, 101}, 3, RTP_PLAYOUT_LATE},
                      DropCase{"JustAheadOfTheWindow", {100, 101, 116}, 0, RTP_PLAYOUT_AHEAD},
                      DropCase{"FarBehindTheWindow", {100, 101, 102, 60000}, 0, RTP_PLAYOUT_LATE}),
    caseName<DropCase>);

TEST_F(PlayoutOrder, TheLastPlaceOfTheWindowIsStillTaken) {
    Packet first;
    first.sequence = 100;
    ASSERT_EQ(put(first), RTP_PLAYOUT_STORED);
    Packet edge = first;
    edge.sequence = 100 + 15;  // capacity 16
    edge.timestamp = 15 * kStep;
    edge.arrival = 15 * kStep;
    EXPECT_EQ(put(edge), RTP_PLAYOUT_STORED);
    const std::vector<Out> out = drain(15 * kStep + kDelay);
    EXPECT_EQ(sequencesOf(out, RTP_PLAYOUT_FRAME), (std::vector<uint16_t>{100, 115}));
    EXPECT_EQ(sequencesOf(out, RTP_PLAYOUT_LOST), sequenceRange(101, 14));
}

TEST_F(PlayoutOrder, AGetAtTheLatestArrivalPlusTwiceTheDelayHandsOutEverythingHeld) {
    // A learnt step of twice the delay and a long gap: the missing frames
    // would be due far later, one step after the other.
    Packet packet;
    const uint32_t step = 2 * kDelay;
    const struct {
        uint16_t sequence;
        uint32_t timestamp;
        uint32_t arrival;
    } sent[] = {{100, 0, 0}, {101, step, step}, {102, 2 * step, 2 * step}, {115, 15 * step, 2 * step + 10}};
    for (const auto &one : sent) {
        packet.sequence = one.sequence;
        packet.timestamp = one.timestamp;
        packet.arrival = one.arrival;
        ASSERT_EQ(put(packet), RTP_PLAYOUT_STORED);
    }
    const std::vector<Out> out = drain(2 * step + 10 + 2 * kDelay);
    EXPECT_EQ(sequencesOf(out), sequenceRange(100, 16));
    EXPECT_EQ(sequencesOf(out, RTP_PLAYOUT_LOST), sequenceRange(103, 12));
    EXPECT_EQ(stats().held, 0);
}

struct WrapCase {
    const char *name;
    uint16_t firstSequence;
    uint32_t firstTimestamp;
    uint32_t firstArrival;
};

class PlayoutWrap : public PlayoutOrder, public ::testing::WithParamInterface<WrapCase> {};

TEST_P(PlayoutWrap, OrderAndLossCarryAcrossTheWrap) {
    const WrapCase &wrap = GetParam();
    std::vector<Packet> packets = regularStream(40, wrap.firstSequence, wrap.firstTimestamp, wrap.firstArrival);
    // Around the middle: a swapped pair and a loss.
    std::swap(packets[18].arrival, packets[19].arrival);
    packets.erase(packets.begin() + 21);
    const std::vector<Out> out = run(packets);
    EXPECT_EQ(sequencesOf(out), sequenceRange(wrap.firstSequence, 40));
    EXPECT_EQ(sequencesOf(out, RTP_PLAYOUT_LOST), (std::vector<uint16_t>{static_cast<uint16_t>(wrap.firstSequence + 21)}));
    for (size_t k = 0; k < out.size(); ++k) EXPECT_EQ(out[k].timestamp, static_cast<uint32_t>(wrap.firstTimestamp + k * kStep));
    expectCountsAddUp();
}

INSTANTIATE_TEST_SUITE_P(
    Points, PlayoutWrap,
    ::testing::Values(WrapCase{"Sequence", 65516, 1000, 0}, WrapCase{"Timestamp", 4000, 0xFFFFFFFF - 20 * kStep, 0},
                      WrapCase{"MediaClock", 4000, 1000, 0xFFFFFFFF - 20 * kStep},
                      WrapCase{"AllAtOnce", 65516, 0xFFFFFFFF - 20 * kStep + 7, 0xFFFFFFFF - 19 * kStep}),
    caseName<WrapCase>);

}  // namespace
