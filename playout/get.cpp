// Handing frames out: the next frame in order once it is due, the place of
// a missing one once a later frame shows the gap and its time has come, and
// the frame step learnt on the way, which times and sizes the missing ones.
#include "playout/playout_buffer.h"

namespace {

bool isDue(uint32_t due, uint32_t now) { return playoutDistance(now, due) >= 0; }

// The longest frame step believed: longer ones come from timestamps that
// do not follow the clock.
uint32_t longestStep(const RtpPlayout *playout) { return 2 * playout->delay; }

bool plausibleStep(const RtpPlayout *playout, int32_t step) {
    return step > 0 && static_cast<uint32_t>(step) <= longestStep(playout);
}

// The length of a missing frame: the learnt step, or before one is known
// the gap's share of the timestamps around it; 0 when neither is plausible.
uint32_t missingFrameLength(const RtpPlayout *playout, const PlayoutSlot &after) {
    const PlayoutPoint &point = playout->point;
    if (point.frameStep != 0) return point.frameStep;
    const int32_t places = playoutDistance(after.extendedSequence, point.nextSequence) + 1;
    const int32_t share = playoutDistance(after.timestamp, point.lastTimestamp) / places;
    return plausibleStep(playout, share) ? static_cast<uint32_t>(share) : 0;
}

// When a missing frame is due: a frame step after the frame before it.
// Without a step, its share of the time up to the frame after the gap. The
// frame after the gap does not hurry it on: a stray packet's time says
// nothing of when the frames in front of it are due. It is due at the
// latest when the newest packet put would be, were it as early as allowed,
// so that a long gap does not hold the frames after it for ever.
uint32_t missingFrameDue(const RtpPlayout *playout, const PlayoutSlot &after, uint32_t length) {
    const PlayoutPoint &point = playout->point;
    uint32_t due = point.lastDue + length;
    if (length == 0) {
        const int32_t untilAfter = playoutDistance(after.due, point.lastDue);
        const int32_t places = playoutDistance(after.extendedSequence, point.nextSequence) + 1;
        if (untilAfter > 0) due = point.lastDue + static_cast<uint32_t>(untilAfter / places);
    }
    const uint32_t latest = playout->input.latestArrival + 2 * playout->delay;
    return playoutDistance(due, latest) > 0 ? latest : due;
}

int32_t handOutFrame(RtpPlayout *playout, int32_t slotIndex, RtpPlayoutFrame *frame) {
    PlayoutPoint &point = playout->point;
    const PlayoutSlot &slot = playout->slots[slotIndex];
    const bool startsRun = point.started == 0 || point.run != slot.run;

    frame->payload = playoutPayload(playout, slotIndex);
    frame->length = slot.length;
    frame->ssrc = slot.ssrc;
    frame->timestamp = slot.timestamp;
    frame->duration = startsRun ? 0 : slot.timestamp - point.lastTimestamp;
    frame->sequenceNumber = static_cast<uint16_t>(slot.extendedSequence);
    frame->payloadType = slot.payloadType;
    frame->marker = slot.marker;
    frame->newStream = point.handedAny == 0 || slot.ssrc != point.lastSsrc ? 1 : 0;

    // Only two frames in a row, neither at a talkspurt's start nor retimed,
    // tell the step of the stream.
    if (startsRun) {
        point.frameStep = 0;
    } else if (point.lastWasFrame != 0 && point.lastTimingReset == 0 && slot.marker == 0 &&
               slot.timingReset == 0 && plausibleStep(playout, playoutDistance(slot.timestamp, point.lastTimestamp))) {
        point.frameStep = slot.timestamp - point.lastTimestamp;
    }
    point.started = 1;
    point.run = slot.run;
    point.nextSequence = slot.extendedSequence + 1;
    // Due times only move on: a frame that was due before the one in front
    // of it (its timestamp does not follow its number) must not make the
    // frames after it overdue.
    if (startsRun || playoutDistance(slot.due, point.lastDue) > 0) point.lastDue = slot.due;
    point.lastTimestamp = slot.timestamp;
    point.lastWasFrame = 1;
    point.lastTimingReset = slot.timingReset;
    point.handedAny = 1;
    point.lastSsrc = slot.ssrc;
    point.payloadType = slot.payloadType;
    playoutHoldPopFront(playout);
    ++playout->stats.played;
    return RTP_PLAYOUT_FRAME;
}

// The frame at point.nextSequence is missing and `after` is the next one
// held: reports the missing one lost once its time has come.
int32_t reportLostWhenDue(RtpPlayout *playout, const PlayoutSlot &after, uint32_t now, RtpPlayoutFrame *frame) {
    PlayoutPoint &point = playout->point;
    const uint32_t step = missingFrameLength(playout, after);
    const uint32_t due = missingFrameDue(playout, after, step);
    if (!isDue(due, now)) return RTP_PLAYOUT_NOT_DUE;

    frame->payload = nullptr;
    frame->length = 0;
    frame->ssrc = point.lastSsrc;
    frame->timestamp = point.lastTimestamp + step;
    frame->duration = step;
    frame->sequenceNumber = static_cast<uint16_t>(point.nextSequence);
    frame->payloadType = point.payloadType;
    frame->marker = 0;
    frame->newStream = 0;

    ++point.nextSequence;
    point.lastDue = due;
    point.lastTimestamp += step;
    point.lastWasFrame = 0;
    ++playout->stats.lost;
    return RTP_PLAYOUT_LOST;
}

}  // namespace

extern "C" int32_t rtpPlayoutGet(RtpPlayoutHandle playout, uint32_t now, RtpPlayoutFrame *frame) {
    if (playout == nullptr || frame == nullptr) return QEL_ERROR_INVALID;
    const int32_t front = playoutHoldFront(playout);
    if (front < 0) return RTP_PLAYOUT_NOT_DUE;
    const PlayoutSlot &next = playout->slots[front];
    const PlayoutPoint &point = playout->point;
    // A frame of a new run starts it; within the run a frame past the next
    // number shows the numbers before it missing.
    const bool inOrder = point.started == 0 || point.run != next.run || next.extendedSequence == point.nextSequence;
    if (!inOrder) return reportLostWhenDue(playout, next, now, frame);
    if (!isDue(next.due, now)) return RTP_PLAYOUT_NOT_DUE;
    return handOutFrame(playout, front, frame);
}
