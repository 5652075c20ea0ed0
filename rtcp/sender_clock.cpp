// The media clock of what a session sends, and the NTP/RTP pair of its
// sender reports: the time the report is built, with the RTP timestamp of
// that same instant, carried forward from the last packet sent at the
// clock's rate. A receiver's round trip and lip sync then measure from the
// report, not from whenever the last packet happened to leave.
#include "rtcp/rtcp_session.h"

namespace {

constexpr uint64_t kFractionMask = 0xFFFFFFFFull;
constexpr uint64_t kHalfFraction = 0x80000000ull;

// The rate a static payload type's clock runs at (RFC 3551), 0 for the
// others, whose rate only the host knows.
uint32_t impliedClockRate(uint32_t payloadType) {
    switch (payloadType) {
        case 0: case 3: case 4: case 8: case 9: case 15: case 18: return 8000;
        case 31: case 34: return 90000;
        default: return 0;
    }
}

// Clock ticks in an NTP duration, rounded, modulo 2^32 as timestamps wrap.
uint32_t ticksIn(uint64_t duration, uint32_t rate) {
    const auto whole = static_cast<uint32_t>(duration >> 32) * rate;
    const auto part = static_cast<uint32_t>(((duration & kFractionMask) * rate + kHalfFraction) >> 32);
    return whole + part;
}

}  // namespace

int32_t rtcpSetClockRate(RtcpSessionHandle session, uint32_t hz) {
    if (session == nullptr) return QEL_ERROR_INVALID;
    QelLockGet(&session->lock);
    session->clockRate = hz;
    QelLockRelease(&session->lock);
    return 0;
}

RtcpSenderInfo reportedSenderInfo(const RtcpSession *session, uint64_t buildTime) {
    RtcpSenderInfo info = session->senderInfo;
    const uint32_t rate = session->clockRate != 0 ? session->clockRate : impliedClockRate(session->lastSentPayloadType);
    if (rate == 0) return info;
    // A wall clock stepped back since the packet gives a negative age, and
    // the timestamp runs back by as much.
    const uint64_t sent = info.ntpTime;
    info.rtpTimestamp = buildTime >= sent ? info.rtpTimestamp + ticksIn(buildTime - sent, rate)
                                          : info.rtpTimestamp - ticksIn(sent - buildTime, rate);
    info.ntpTime = buildTime;
    return info;
}
