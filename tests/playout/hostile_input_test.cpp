// Input that no sender should send: floods of random numbers and
// timestamps, other payload types, payloads too long, broken infos. The
// buffer stays within its bound, hands out only bytes put (each frame its
// own, checked by the fixture on every frame), and the real stream mixed in
// plays on.
#include <random>

#include "playout_fixture.h"

namespace {

using namespace playout_test;

class PlayoutHostile : public PlayoutFixture {
  protected:
    void SetUp() override { open(defaultConfig()); }
};

struct FloodCase {
    const char *name;
    bool nearbySequence;  // within 40 of the real packet's, so that many land in the window
    bool randomSequence;
    bool randomTimestamp;
    bool randomSsrc;
    bool randomPayloadType;
};

class PlayoutFlood : public PlayoutHostile, public ::testing::WithParamInterface<FloodCase> {};

TEST_P(PlayoutFlood, StaysWithinItsBoundHandsOutOnlyWhatWasPutAndTheStreamRecovers) {
    const FloodCase &flood = GetParam();
    std::mt19937 random(20261223);
    std::uniform_int_distribution<uint32_t> any;
    std::uniform_int_distribution<int32_t> length(0, 200);
    std::uniform_int_distribution<int32_t> nearby(-40, 40);

    // A real stream of 400 packets, each followed by three stray ones,
    // then 100 real packets alone.
    const std::vector<Packet> real = regularStream(500, 100, 5000);
    std::vector<Packet> packets;
    for (size_t k = 0; k < real.size(); ++k) {
        packets.push_back(real[k]);
        for (int32_t extra = 0; k < 400 && extra < 3; ++extra) {
            Packet noise = real[k];
            if (flood.nearbySequence) noise.sequence = static_cast<uint16_t>(noise.sequence + nearby(random));
            if (flood.randomSequence) noise.sequence = static_cast<uint16_t>(any(random));
            if (flood.randomTimestamp) noise.timestamp = any(random);
            if (flood.randomSsrc) noise.ssrc = any(random);
            if (flood.randomPayloadType) noise.payloadType = static_cast<uint8_t>(any(random) % 128);
            noise.length = length(random);
            noise.salt = static_cast<uint8_t>(1 + extra);
            packets.push_back(noise);
        }
    }
    const std::vector<Out> out = run(packets, 3 * kDelay, kStep / 4);

    // Every packet put is stored or dropped for one reason, and whatever
    // was stored came out: the fixture checked each frame's bytes.
    expectCountsAddUp();
    EXPECT_EQ(stats().held, 0);
    for (const Out &o : out) {
        if (o.kind == RTP_PLAYOUT_LOST) {
            EXPECT_LE(o.duration, 2 * kDelay);
        }
    }
    // Once the noise stops the real stream plays on, in order, without loss.
    std::vector<uint16_t> tail;
    for (const Out &o : out) {
        const int32_t index = static_cast<uint16_t>(o.sequence - 100);
        if (o.ssrc == kSsrc && index >= 420 && index < 500) {
            EXPECT_EQ(o.kind, RTP_PLAYOUT_FRAME) << index;
            tail.push_back(o.sequence);
        }
    }
    EXPECT_EQ(tail, sequenceRange(520, 80));
}

INSTANTIATE_TEST_SUITE_P(Floods, PlayoutFlood,
                         ::testing::Values(FloodCase{"SequenceNumbersAnywhere", false, true, false, false, false},
                                           FloodCase{"SequenceNumbersNearby", true, false, false, false, false},
                                           FloodCase{"TimestampsNearby", true, false, true, false, false},
                                           FloodCase{"PayloadTypes", true, false, true, false, true},
                                           FloodCase{"Sources", false, true, true, true, false}),
                         caseName<FloodCase>);

TEST_F(PlayoutHostile, AnotherPayloadTypeIsNeverHandedOut) {
    std::vector<Packet> packets = regularStream(20, 100);
    for (size_t k = 0; k < packets.size(); k += 3) packets[k].payloadType = 8;
    const std::vector<Out> out = run(packets);
    for (const Out &o : out) {
        const size_t k = static_cast<uint16_t>(o.sequence - 100);
        EXPECT_EQ(o.kind, k % 3 == 0 ? RTP_PLAYOUT_LOST : RTP_PLAYOUT_FRAME) << k;
    }
    EXPECT_EQ(stats().wrongPayloadType, 7u);
}

TEST_F(PlayoutHostile, APayloadUpToTheLongestKeptIsStoredOneLongerDropped) {
    Packet packet;
    packet.length = 0;
    EXPECT_EQ(put(packet), RTP_PLAYOUT_STORED);
    packet.sequence = 1;
    packet.length = 200;
    EXPECT_EQ(put(packet), RTP_PLAYOUT_STORED);
    packet.sequence = 2;
    packet.length = 201;
    EXPECT_EQ(put(packet), RTP_PLAYOUT_TOO_LONG);
    EXPECT_EQ(stats().tooLong, 1u);
    RtpPlayoutFrame frame{};
    ASSERT_EQ(rtpPlayoutGet(playout_, kDelay, &frame), RTP_PLAYOUT_FRAME);
    EXPECT_EQ(frame.length, 0);
    EXPECT_EQ(drain(kDelay).size(), 1u);  // checks the 200 bytes
}

TEST_F(PlayoutHostile, BrokenArgumentsAreRefusedAndNothingIsCounted) {
    uint8_t bytes[32] = {};
    RtpPacketInfo info{};
    info.dataOffset = 12;
    info.length = 32;
    RtpPlayoutFrame frame{};
    RtpPlayoutStats counts{};
    EXPECT_EQ(rtpPlayoutPut(nullptr, bytes, &info, 0), QEL_ERROR_INVALID);
    EXPECT_EQ(rtpPlayoutPut(playout_, nullptr, &info, 0), QEL_ERROR_INVALID);
    EXPECT_EQ(rtpPlayoutPut(playout_, bytes, nullptr, 0), QEL_ERROR_INVALID);
    const int32_t badOffsets[][2] = {{-1, 32}, {33, 32}, {-5, -1}};
    for (const auto &offsets : badOffsets) {
        info.dataOffset = offsets[0];
        info.length = offsets[1];
        EXPECT_EQ(rtpPlayoutPut(playout_, bytes, &info, 0), QEL_ERROR_INVALID) << offsets[0] << " " << offsets[1];
    }
    EXPECT_EQ(rtpPlayoutGet(nullptr, 0, &frame), QEL_ERROR_INVALID);
    EXPECT_EQ(rtpPlayoutGet(playout_, 0, nullptr), QEL_ERROR_INVALID);
    EXPECT_EQ(rtpPlayoutGetStats(nullptr, &counts), QEL_ERROR_INVALID);
    EXPECT_EQ(rtpPlayoutGetStats(playout_, nullptr), QEL_ERROR_INVALID);
    EXPECT_EQ(stats().packets, 0u);
    EXPECT_EQ(rtpPlayoutClose(nullptr), 0);
}

}  // namespace
