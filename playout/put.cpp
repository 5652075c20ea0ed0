// Taking a packet in: the checks that drop it, the stream and run it belongs
// to, its place in the window, the time it is due, and the one copy of its
// payload.
#include <cstring>

#include "playout/playout_buffer.h"

namespace {

// Sequence number `sequence` extended next to `reference`, the nearer way round.
uint32_t extendNear(uint32_t reference, uint16_t sequence) {
    return reference + static_cast<uint32_t>(static_cast<int16_t>(static_cast<uint16_t>(sequence - reference)));
}

void beginRun(PlayoutInput &input) {
    ++input.run;
    input.runHasFrames = 0;
}

// A new SSRC: the source it replaces is remembered so that its late packets
// are known for what they are.
void beginStream(RtpPlayout *playout, uint32_t ssrc, uint8_t payloadType) {
    PlayoutInput &input = playout->input;
    input.hasPreviousSource = input.active;
    input.previousSsrc = input.ssrc;
    input.previousHighestSequence = static_cast<uint16_t>(input.highestSequence);
    input.active = 1;
    input.ssrc = ssrc;
    input.payloadType = playout->configuredPayloadType >= 0 ? static_cast<uint8_t>(playout->configuredPayloadType)
                                                            : payloadType;
    beginRun(input);
    ++playout->stats.streams;
}

bool isLateOfPreviousSource(const PlayoutInput &input, uint32_t ssrc, uint16_t sequence) {
    return input.hasPreviousSource != 0 && ssrc == input.previousSsrc &&
           static_cast<int16_t>(static_cast<uint16_t>(sequence - input.previousHighestSequence)) <= 0;
}

enum class WindowPlace { kInside, kLate, kOutsideBehind, kOutsideAhead };

// Where `extended` lies against the window of the input's run. While the
// run is being handed out the window starts at the next frame to hand out;
// before that it is any span of `capacity` numbers around what is stored.
WindowPlace placeInWindow(const RtpPlayout *playout, uint32_t extended) {
    const PlayoutInput &input = playout->input;
    const PlayoutPoint &point = playout->point;
    if (point.started != 0 && point.run == input.run) {
        const int32_t fromNext = playoutDistance(extended, point.nextSequence);
        if (fromNext >= playout->capacity) return WindowPlace::kOutsideAhead;
        if (fromNext <= -playout->capacity) return WindowPlace::kOutsideBehind;
        return fromNext < 0 ? WindowPlace::kLate : WindowPlace::kInside;
    }
    if (playoutDistance(extended, input.lowestSequence) >= playout->capacity) return WindowPlace::kOutsideAhead;
    if (playoutDistance(input.highestSequence, extended) >= playout->capacity) return WindowPlace::kOutsideBehind;
    return WindowPlace::kInside;
}

// The media time at which a stored packet is due: its timestamp's distance
// from the run's anchor, past the anchor's due time. A first packet, or one
// more than the delay away from where its arrival puts it, anchors the
// timing anew at its arrival plus the delay.
uint32_t dueTime(RtpPlayout *playout, uint32_t timestamp, uint32_t arrivalTime, bool *timingReset) {
    PlayoutInput &input = playout->input;
    const int64_t delay = playout->delay;
    *timingReset = false;
    if (input.runHasFrames != 0) {
        const uint32_t due = input.anchorDue + (timestamp - input.anchorTimestamp);
        const int64_t ahead = playoutDistance(due, arrivalTime);
        if (ahead <= 2 * delay && ahead >= -delay) return due;
        *timingReset = true;
        ++playout->stats.timingResets;
    }
    input.anchorTimestamp = timestamp;
    input.anchorDue = arrivalTime + playout->delay;
    return input.anchorDue;
}

void noteStored(PlayoutInput &input, uint32_t extended) {
    if (input.runHasFrames == 0) {
        input.lowestSequence = extended;
        input.highestSequence = extended;
        input.runHasFrames = 1;
        return;
    }
    if (playoutDistance(extended, input.lowestSequence) < 0) input.lowestSequence = extended;
    if (playoutDistance(extended, input.highestSequence) > 0) input.highestSequence = extended;
}

// Decides where the packet goes; anything but RTP_PLAYOUT_STORED drops it.
// *extended receives its extended sequence number in the input's run.
int32_t admit(RtpPlayout *playout, const RtpPacketInfo &info, int32_t payloadLength, uint32_t arrivalTime,
              uint32_t *extended) {
    PlayoutInput &input = playout->input;
    const bool jumpPending = input.jumpPending != 0;
    input.jumpPending = 0;

    if (payloadLength > playout->maxPayloadSize) return RTP_PLAYOUT_TOO_LONG;
    if (playout->configuredPayloadType >= 0 && info.payloadType != playout->configuredPayloadType) {
        return RTP_PLAYOUT_WRONG_TYPE;
    }
    if (input.active == 0 || info.ssrc != input.ssrc) {
        if (isLateOfPreviousSource(input, info.ssrc, info.sequenceNumber)) return RTP_PLAYOUT_OLD_SOURCE;
        beginStream(playout, info.ssrc, info.payloadType);
    }
    if (info.payloadType != input.payloadType) return RTP_PLAYOUT_WRONG_TYPE;
    if (input.runHasFrames == 0) {
        *extended = info.sequenceNumber;
        input.lastInWindowArrival = arrivalTime;
        return RTP_PLAYOUT_STORED;
    }

    *extended = extendNear(input.highestSequence, info.sequenceNumber);
    const WindowPlace place = placeInWindow(playout, *extended);
    if (place == WindowPlace::kInside || place == WindowPlace::kLate) input.lastInWindowArrival = arrivalTime;
    if (place == WindowPlace::kInside) return RTP_PLAYOUT_STORED;
    if (place == WindowPlace::kLate) return RTP_PLAYOUT_LATE;
    // Outside the window: a sender that jumped its numbering sends the next
    // number next and nothing in the window any more; stray packets, even
    // many of them, do not stop the stream's own.
    const bool windowQuiet =
        playoutDistance(arrivalTime, input.lastInWindowArrival) > static_cast<int64_t>(playout->delay);
    if (jumpPending && windowQuiet && info.sequenceNumber == static_cast<uint16_t>(input.jumpSequence + 1)) {
        beginRun(input);
        ++playout->stats.sequenceJumps;
        *extended = info.sequenceNumber;
        return RTP_PLAYOUT_STORED;
    }
    input.jumpPending = 1;
    input.jumpSequence = info.sequenceNumber;
    return place == WindowPlace::kOutsideAhead ? RTP_PLAYOUT_AHEAD : RTP_PLAYOUT_LATE;
}

void countDrop(RtpPlayoutStats &stats, int32_t reason) {
    switch (reason) {
        case RTP_PLAYOUT_DUPLICATE: ++stats.duplicates; break;
        case RTP_PLAYOUT_LATE: ++stats.late; break;
        case RTP_PLAYOUT_AHEAD: ++stats.ahead; break;
        case RTP_PLAYOUT_WRONG_TYPE: ++stats.wrongPayloadType; break;
        case RTP_PLAYOUT_TOO_LONG: ++stats.tooLong; break;
        case RTP_PLAYOUT_FULL: ++stats.full; break;
        case RTP_PLAYOUT_OLD_SOURCE: ++stats.oldSource; break;
        default: break;
    }
}

}  // namespace

extern "C" int32_t rtpPlayoutPut(RtpPlayoutHandle playout, const void *buffer, const RtpPacketInfo *info,
                                 uint32_t arrivalTime) {
    if (playout == nullptr || buffer == nullptr || info == nullptr || info->dataOffset < 0 ||
        info->dataOffset > info->length) {
        return QEL_ERROR_INVALID;
    }
    ++playout->stats.packets;
    PlayoutInput &input = playout->input;
    if (input.clockStarted == 0 || playoutDistance(arrivalTime, input.latestArrival) > 0) {
        input.latestArrival = arrivalTime;
        input.clockStarted = 1;
    }
    const int32_t payloadLength = info->length - info->dataOffset;
    uint32_t extended = 0;
    int32_t result = admit(playout, *info, payloadLength, arrivalTime, &extended);
    int32_t slot = -1;
    if (result == RTP_PLAYOUT_STORED) {
        const PlayoutInsert inserted = playoutHoldInsert(playout, PlayoutKey{input.run, extended}, &slot);
        if (inserted == PlayoutInsert::kDuplicate) result = RTP_PLAYOUT_DUPLICATE;
        if (inserted == PlayoutInsert::kFull) result = RTP_PLAYOUT_FULL;
    }
    if (result != RTP_PLAYOUT_STORED) {
        countDrop(playout->stats, result);
        return result;
    }

    bool timingReset = false;
    PlayoutSlot &stored = playout->slots[slot];
    stored.due = dueTime(playout, info->timestamp, arrivalTime, &timingReset);
    stored.timingReset = timingReset ? 1 : 0;
    stored.timestamp = info->timestamp;
    stored.ssrc = info->ssrc;
    stored.length = payloadLength;
    stored.payloadType = info->payloadType;
    stored.marker = static_cast<uint8_t>(info->marker & 1U);
    std::memcpy(playoutPayload(playout, slot), static_cast<const uint8_t *>(buffer) + info->dataOffset,
                static_cast<size_t>(payloadLength));
    noteStored(input, extended);
    ++playout->stats.stored;
    return RTP_PLAYOUT_STORED;
}
