// Creating playout buffers: the settings' ranges, the size that caller
// memory needs, memory refused untouched, and a buffer in caller memory that
// works as one the library allocated.
#include <cstring>
#include <vector>

#include "playout_fixture.h"

namespace {

using namespace playout_test;

// Settings are tried just inside and just outside their limits, and a refused set must fail in the
// size query and in both ways of opening. Memory supplied by the caller is then tested on its own:
// first blocks that must be rejected without a byte written, then a valid block that has to carry
// a whole stream with a swap and a loss. The size query comes first in these tests, since its
// result decides how much memory the caller sets aside.
struct ConfigCase {
    const char *name;
    int32_t capacity;
    int32_t maxPayloadSize;
    uint32_t delay;
    int32_t payloadType;
    bool accepted;
};

class PlayoutConfigRange : public ::testing::TestWithParam<ConfigCase> {};

TEST_P(PlayoutConfigRange, SettingsOutOfRangeAreRefusedByEveryCreation) {
    const ConfigCase &range = GetParam();
    const RtpPlayoutConfig config{range.capacity, range.maxPayloadSize, range.delay, range.payloadType};
    const int32_t size = rtpPlayoutGetAllocationSize(&config);
    // Accepted sets stop here and are never opened. A size of -1 would fail too, as the smallest
    // product is 1 * 1.
    if (range.accepted) {
        // Room for every slot's payload (the largest is not built: a quarter of a gigabyte).
        EXPECT_GE(static_cast<int64_t>(size), static_cast<int64_t>(range.capacity) * range.maxPayloadSize);
        return;
    }
    EXPECT_EQ(size, -1);
    EXPECT_EQ(rtpPlayoutOpen(&config), nullptr);
    // Aligned to 16, so misalignment cannot be what causes the refusal.
    alignas(16) static uint8_t memory[1 << 16];
    EXPECT_EQ(rtpPlayoutOpenFrom(&config, memory, sizeof memory), nullptr);
}

// Each refused row breaks a single setting, so a failure points to one check. Payload type -1 is
// accepted while -2 is not.
INSTANTIATE_TEST_SUITE_P(
    Ranges, PlayoutConfigRange,
    ::testing::Values(ConfigCase{"Smallest", 1, 1, 0, 0, true}, ConfigCase{"Largest", 4096, 65535, 1U << 30, 127, true},
                      ConfigCase{"AnyPayloadType", 16, 160, 480, -1, true},
                      ConfigCase{"NoCapacity", 0, 160, 480, 0, false},
                      ConfigCase{"CapacityTooLarge", 4097, 160, 480, 0, false},
                      ConfigCase{"NoPayload", 16, 0, 480, 0, false},
                      ConfigCase{"PayloadTooLarge", 16, 65536, 480, 0, false},
                      ConfigCase{"DelayTooLong", 16, 160, (1U << 30) + 1, 0, false},
                      ConfigCase{"PayloadTypeTooLarge", 16, 160, 480, 128, false},
                      ConfigCase{"PayloadTypeNegative", 16, 160, 480, -2, false}),
    caseName<ConfigCase>);

TEST(PlayoutCreation, NoSettingsAreRefused) {
    EXPECT_EQ(rtpPlayoutGetAllocationSize(nullptr), -1);
    EXPECT_EQ(rtpPlayoutOpen(nullptr), nullptr);
    alignas(16) uint8_t memory[64];
    EXPECT_EQ(rtpPlayoutOpenFrom(nullptr, memory, sizeof memory), nullptr);
}

TEST(PlayoutCreation, CallerMemoryTooSmallOrMisalignedIsRefusedUntouched) {
    const RtpPlayoutConfig config = defaultConfig();
    const int32_t size = rtpPlayoutGetAllocationSize(&config);
    ASSERT_GT(size, 0);
    // The 64 spare bytes cover up to 15 for alignment plus the 8 of the misaligned case. The
    // non-zero fill would reveal even a clearing write.
    std::vector<uint8_t> block(static_cast<size_t>(size) + 64, 0xA5);
    // Rounds up to a multiple of 16: an address ending in 8 moves by 8, and the outer remainder
    // turns 16 into 0 for one already aligned.
    uint8_t *aligned = block.data() + (16 - reinterpret_cast<uintptr_t>(block.data()) % 16) % 16;
    const struct {
        const char *name;
        uint8_t *memory;
        int32_t size;
    } refused[] = {{"OneByteShort", aligned, size - 1}, {"Misaligned", aligned + 8, size}, {"Null", nullptr, size}};
    for (const auto &memory : refused) {
        SCOPED_TRACE(memory.name);
        EXPECT_EQ(rtpPlayoutOpenFrom(&config, memory.memory, memory.size), nullptr);
        for (uint8_t byte : block) ASSERT_EQ(byte, 0xA5);
    }
}

class PlayoutInCallerMemory : public PlayoutFixture {};

TEST_F(PlayoutInCallerMemory, WorksAsALibraryBufferAndCloseLeavesTheMemory) {
    // Set by hand because open() is bypassed here, and the fixture compares the held count with
    // this capacity after every put and get.
    config_ = defaultConfig();
    const int32_t size = rtpPlayoutGetAllocationSize(&config_);
    std::vector<uint8_t> block(static_cast<size_t>(size) + 16);
    uint8_t *aligned = block.data() + (16 - reinterpret_cast<uintptr_t>(block.data()) % 16) % 16;
    std::memset(aligned, 0xFF, static_cast<size_t>(size));  // a used block: creation must not rely on zeros
    playout_ = rtpPlayoutOpenFrom(&config_, aligned, size);
    // The handle is the start of the caller's block itself.
    ASSERT_EQ(playout_, reinterpret_cast<RtpPlayoutHandle>(aligned));

    std::vector<Packet> packets = regularStream(40);
    // The swap delays packet 5 by one step of 160, well within the delay of 480, so it is still in
    // time. Erasing index 20 then leaves 1020 as the single loss.
    std::swap(packets[5].arrival, packets[6].arrival);
    packets.erase(packets.begin() + 20);
    const std::vector<Out> out = run(packets);
    EXPECT_EQ(sequencesOf(out), sequenceRange(1000, 40));
    EXPECT_EQ(sequencesOf(out, RTP_PLAYOUT_LOST), (std::vector<uint16_t>{1020}));
    expectCountsAddUp();

    // The memory is the caller's again (AddressSanitizer would see a free of it).
    EXPECT_EQ(rtpPlayoutClose(playout_), 0);
    // Closing has to happen inside the test, because the block is gone by the time TearDown runs.
    // Clearing the handle keeps TearDown from closing it again.
    playout_ = nullptr;
}

}  // namespace
