// Playout buffers: the settings' ranges, the one block of memory in the
// library's or the caller's hands, and the counts.
#include <climits>
#include <cstddef>
#include <cstring>
#include <new>

#include "core/qel_core.h"
#include "playout/playout_buffer.h"

namespace {

constexpr int32_t kMaxCapacity = 4096;  // slot indices fit 16 bits; the window stays far inside 2^15
constexpr int32_t kMaxPayloadSize = 65535;
constexpr uint32_t kMaxDelay = 1U << 30;  // twice the delay still fits a signed 32-bit distance
// Every part of the block starts at a multiple of this, enough for any ordinary type.
constexpr int64_t kAlignment = alignof(std::max_align_t);

// Rounds up to the next multiple and leaves exact multiples alone: with an alignment of 16, 17
// gives (17 + 15) / 16 * 16 = 32, and 32 stays 32.
int64_t alignUp(int64_t size) { return (size + kAlignment - 1) / kAlignment * kAlignment; }

// A payload type of -1 takes each stream's type from its first packet; a delay of 0 is accepted.
bool validConfig(const RtpPlayoutConfig *config) {
    return config != nullptr && config->capacity >= 1 && config->capacity <= kMaxCapacity &&
           config->maxPayloadSize >= 1 && config->maxPayloadSize <= kMaxPayloadSize && config->delay <= kMaxDelay &&
           config->payloadType >= -1 && config->payloadType <= 127;
}

// Offsets of the parts of the block, from its start.
struct Layout {
    int64_t slots;
    int64_t order;
    int64_t freeSlots;
    int64_t payloads;
    int64_t size;
};

Layout layoutFor(const RtpPlayoutConfig &config) {
    const int64_t capacity = config.capacity;
    Layout layout{};
    layout.slots = alignUp(sizeof(RtpPlayout));
    layout.order = alignUp(layout.slots + capacity * static_cast<int64_t>(sizeof(PlayoutSlot)));
    layout.freeSlots = alignUp(layout.order + capacity * static_cast<int64_t>(sizeof(uint16_t)));
    layout.payloads = alignUp(layout.freeSlots + capacity * static_cast<int64_t>(sizeof(uint16_t)));
    // Payload areas are packed without padding between them, since they hold plain bytes.
    layout.size = layout.payloads + capacity * config.maxPayloadSize;
    return layout;
}

}  // namespace

extern "C" {

int32_t rtpPlayoutGetAllocationSize(const RtpPlayoutConfig *config) {
    if (!validConfig(config)) return -1;
    const int64_t size = layoutFor(*config).size;
    // The limits above keep the payloads to 4096 * 65535 = 268431360 bytes; this check guards the
    // narrowing should they be raised.
    return size > INT32_MAX ? -1 : static_cast<int32_t>(size);
}

RtpPlayoutHandle rtpPlayoutOpenFrom(const RtpPlayoutConfig *config, void *buffer, int32_t bufferSize) {
    const int32_t size = rtpPlayoutGetAllocationSize(config);
    if (size < 0 || buffer == nullptr || bufferSize < size) return nullptr;
    // The offsets are multiples of the alignment, so an aligned start aligns every part.
    if (reinterpret_cast<uintptr_t>(buffer) % kAlignment != 0) return nullptr;

    const Layout layout = layoutFor(*config);
    auto *block = static_cast<uint8_t *>(buffer);
    // The zero in allocatedByLibrary makes rtpPlayoutClose leave a caller's buffer alone.
    auto *playout = new (buffer) RtpPlayout{};  // every field zero
    playout->capacity = config->capacity;
    playout->maxPayloadSize = config->maxPayloadSize;
    playout->delay = config->delay;
    playout->configuredPayloadType = config->payloadType;
    playout->slots = new (block + layout.slots) PlayoutSlot[config->capacity]{};
    playout->order = new (block + layout.order) uint16_t[config->capacity]{};
    playout->freeSlots = new (block + layout.freeSlots) uint16_t[config->capacity];
    playout->payloads = block + layout.payloads;
    // Slot 0 on top of the stack: a fresh buffer fills its slots in order.
    for (int32_t slot = 0; slot < config->capacity; ++slot) {
        // With a capacity of 4 the stack reads 3, 2, 1, 0, and playoutHoldInsert pops slot 0
        // first.
        playout->freeSlots[slot] = static_cast<uint16_t>(config->capacity - 1 - slot);
    }
    // Held and free slots add up to the capacity from here on: inserting and popping each move one
    // index across.
    playout->freeCount = config->capacity;
    return playout;
}

RtpPlayoutHandle rtpPlayoutOpen(const RtpPlayoutConfig *config) {
    const int32_t size = rtpPlayoutGetAllocationSize(config);
    if (size < 0) return nullptr;
    void *memory = QelMemoryAlloc(static_cast<size_t>(size));
    if (memory == nullptr) return nullptr;
    RtpPlayout *playout = rtpPlayoutOpenFrom(config, memory, size);
    if (playout == nullptr) {
        // The record does not own the block yet, so it is freed directly.
        QelMemoryFree(memory);
        return nullptr;
    }
    // Set only now, because rtpPlayoutOpenFrom zeroes the record.
    playout->allocatedByLibrary = 1;
    return playout;
}

int32_t rtpPlayoutClose(RtpPlayoutHandle playout) {
    // The record sits at the start of the block, so this one call also releases slots and
    // payloads; frame payload pointers from rtpPlayoutGet end with it.
    if (playout != nullptr && playout->allocatedByLibrary != 0) QelMemoryFree(playout);
    return 0;
}

int32_t rtpPlayoutGetStats(RtpPlayoutHandle playout, RtpPlayoutStats *stats) {
    if (playout == nullptr || stats == nullptr) return QEL_ERROR_INVALID;
    *stats = playout->stats;
    // The live count is kept outside the stats, so it is filled into the copy.
    stats->held = playout->held;
    return 0;
}

}  // extern "C"
