// The playout buffer's record. One block holds the record, then its slots,
// the order of the held slots, the stack of free ones and the payload bytes
// (maxPayloadSize per slot), so that nothing is allocated after creation.
//
// Packets are grouped in runs: a run is one stretch of a stream over which
// sequence numbers extend without a break. A new SSRC and a followed
// sequence jump each begin a new run. Frames are held in the order of
// (run, extended sequence number), both compared modulo 2^32, so frames of
// an old run are handed out before those of the run that followed it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qelrtp_playout.h"

struct PlayoutSlot {
    uint32_t run;
    uint32_t extendedSequence;  // its low 16 bits are the sequence number
    uint32_t due;               // media time at which it is handed out
    uint32_t timestamp;
    uint32_t ssrc;
    int32_t length;
    uint8_t payloadType;
    uint8_t marker;
    uint8_t timingReset;  // its timestamp set the timing anew: no frame step is learnt from it
};

// Where a frame of a run goes in the hold order.
struct PlayoutKey {
    uint32_t run;
    uint32_t extendedSequence;
};

// The side that takes packets in: the current stream and run.
struct PlayoutInput {
    uint32_t active;  // a stream has begun
    uint32_t ssrc;
    uint32_t run;
    uint32_t runHasFrames;  // a packet of the run has been stored
    uint32_t lowestSequence;   // extended, among those stored in the run
    uint32_t highestSequence;  // extended, among those stored in the run
    uint8_t payloadType;       // the stream's
    uint32_t anchorTimestamp;  // the timing: this timestamp is due at anchorDue
    uint32_t anchorDue;
    uint32_t jumpPending;  // the last packet put lay outside the window
    uint16_t jumpSequence;
    uint32_t lastInWindowArrival;  // of the last packet in the window or just behind it
    uint32_t clockStarted;         // a packet has been put: latestArrival holds
    uint32_t latestArrival;
    uint32_t hasPreviousSource;
    uint32_t previousSsrc;
    uint16_t previousHighestSequence;
};

// The side that hands frames out: where in which run it stands.
struct PlayoutPoint {
    uint32_t started;  // a frame has been handed out of `run`
    uint32_t run;
    uint32_t nextSequence;  // extended: the next frame to hand out or report lost
    uint32_t lastDue;
    uint32_t lastTimestamp;
    uint32_t lastWasFrame;      // the place before nextSequence was handed out, not reported lost
    uint32_t lastTimingReset;   // ... and set the timing anew
    uint32_t frameStep;         // learnt timestamp step between consecutive frames; 0 while unknown
    uint32_t handedAny;
    uint32_t lastSsrc;          // of the last frame handed out
    uint8_t payloadType;        // of the last frame handed out
};

struct RtpPlayout {
    uint32_t allocatedByLibrary;  // rtpPlayoutClose frees the block only then
    int32_t capacity;
    int32_t maxPayloadSize;
    uint32_t delay;
    int32_t configuredPayloadType;  // -1: each stream's first packet's
    PlayoutSlot *slots;
    uint16_t *order;      // ring of held slot indices, in key order from orderFront
    uint16_t *freeSlots;  // stack of free slot indices
    uint8_t *payloads;    // maxPayloadSize bytes per slot
    int32_t orderFront;
    int32_t held;
    int32_t freeCount;
    PlayoutInput input;
    PlayoutPoint point;
    RtpPlayoutStats stats;
};

// Signed distance from b to a, modulo 2^32.
inline int32_t playoutDistance(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b); }

inline uint8_t *playoutPayload(RtpPlayout *playout, int32_t slot) {
    return playout->payloads + static_cast<size_t>(slot) * static_cast<size_t>(playout->maxPayloadSize);
}

// The hold order (hold_order.cpp).
enum class PlayoutInsert { kInserted, kDuplicate, kFull };
// Takes a free slot for `key` and places it in order; the slot's other
// fields are the caller's to fill. *slot receives its index.
PlayoutInsert playoutHoldInsert(RtpPlayout *playout, PlayoutKey key, int32_t *slot);
// The held slot first in order; -1 when nothing is held.
int32_t playoutHoldFront(const RtpPlayout *playout);
// Frees the first held slot (its payload bytes stay as they are).
void playoutHoldPopFront(RtpPlayout *playout);
