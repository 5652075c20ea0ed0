// The order in which held frames are handed out: a ring of slot indices kept
// sorted by (run, extended sequence number). Packets mostly arrive in order,
// so an insertion looks from the back and seldom moves anything.
#include "playout/playout_buffer.h"

namespace {

// Negative, 0 or positive as `a` comes before, with or after `b`.
int32_t compareKeys(const PlayoutSlot &a, PlayoutKey b) {
    const int32_t runs = playoutDistance(a.run, b.run);
    if (runs != 0) return runs;
    return playoutDistance(a.extendedSequence, b.extendedSequence);
}

int32_t ringIndex(const RtpPlayout *playout, int32_t position) {
    const int32_t index = playout->orderFront + position;
    return index < playout->capacity ? index : index - playout->capacity;
}

}  // namespace

PlayoutInsert playoutHoldInsert(RtpPlayout *playout, PlayoutKey key, int32_t *slot) {
    int32_t position = playout->held;  // where the new slot goes
    while (position > 0) {
        const int32_t relation = compareKeys(playout->slots[playout->order[ringIndex(playout, position - 1)]], key);
        if (relation == 0) return PlayoutInsert::kDuplicate;
        if (relation < 0) break;
        --position;
    }
    if (playout->freeCount == 0) return PlayoutInsert::kFull;

    const uint16_t taken = playout->freeSlots[--playout->freeCount];
    for (int32_t later = playout->held; later > position; --later) {
        playout->order[ringIndex(playout, later)] = playout->order[ringIndex(playout, later - 1)];
    }
    playout->order[ringIndex(playout, position)] = taken;
    ++playout->held;
    PlayoutSlot &placed = playout->slots[taken];
    placed.run = key.run;
    placed.extendedSequence = key.extendedSequence;
    *slot = taken;
    return PlayoutInsert::kInserted;
}

int32_t playoutHoldFront(const RtpPlayout *playout) {
    return playout->held == 0 ? -1 : playout->order[playout->orderFront];
}

void playoutHoldPopFront(RtpPlayout *playout) {
    playout->freeSlots[playout->freeCount++] = playout->order[playout->orderFront];
    playout->orderFront = ringIndex(playout, 1);
    --playout->held;
}
