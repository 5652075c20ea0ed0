// Leaving the session: a last compound, RR or SR with SDES CNAME and a BYE
// with an optional reason, sent at once, after which the reports stop.
#include <cstring>

#include "rtcp/rtcp_session.h"
#include "rtcp/wire_format.h"
#include "srtp/srtp_channel.h"

namespace {

constexpr int32_t kHeaderBytes = 8;
constexpr size_t kLongestReason = 255;
// A BYE for one SSRC with the longest reason: length byte and 255 characters.
constexpr int32_t kLongestByeBytes = kHeaderBytes + 1 + static_cast<int32_t>(kLongestReason);
// The compound in front of the BYE has room for the largest report the
// builder writes (1048 bytes), with the SRTCP trailer behind it all.
constexpr int32_t kReportRoom = kRtcpReportBufferBytes - kSrtpTrailerRoom - kLongestByeBytes;
static_assert(kReportRoom >= 1048);

// Bytes of a BYE for one SSRC: the reason's length byte, text and zero
// bytes up to a word boundary follow the SSRC when there is a reason.
int32_t byeBytes(size_t reasonLength) {
    if (reasonLength == 0) return kHeaderBytes;
    return kHeaderBytes + static_cast<int32_t>((1 + reasonLength + 3) & ~size_t{3});
}

void writeBye(uint8_t *out, uint32_t ssrc, const char *reason, size_t reasonLength) {
    const int32_t bytes = byeBytes(reasonLength);
    buildRtcpHeader(out, ssrc, 1, kRtcpGoodbye, static_cast<uint16_t>(bytes));
    if (reasonLength == 0) return;
    std::memset(out + kHeaderBytes, 0, static_cast<size_t>(bytes - kHeaderBytes));
    out[kHeaderBytes] = static_cast<uint8_t>(reasonLength);
    std::memcpy(out + kHeaderBytes + 1, reason, reasonLength);
}

}  // namespace

int32_t rtcpSendBye(RtcpSessionHandle session, const char *reason) {
    if (session == nullptr) return QEL_ERROR_INVALID;
    const size_t reasonLength = reason == nullptr ? 0 : strnlen(reason, kLongestReason + 1);
    if (reasonLength > kLongestReason) return QEL_ERROR_INVALID;
    QelLockGet(&session->lock);
    const bool addressed = rtcpHasRemote(session);
    QelLockRelease(&session->lock);
    if (!addressed) return QEL_ERROR_NOT_FOUND;
    // Stopped first, so that no report follows the BYE.
    cancelReportTimer(session);

    alignas(4) uint8_t storage[kRtcpReportBufferBytes];
    QelLockGet(&session->lock);
    // A collision BYE still due for the SSRC that is leaving now is this one.
    if (session->byePending != 0 && session->byeSsrc == session->ssrc) {
        session->byePending = 0;
        if (session->collisionState == kRtcpByeDue) session->collisionState = kRtcpByeSent;
    }
    int32_t length = buildCompoundReportLocked(session, storage, kReportRoom);
    writeBye(storage + length, session->ssrc, reason, reasonLength);
    length += byeBytes(reasonLength);
    QelLockRelease(&session->lock);
    return sendRtcpDatagram(session, storage, &length);
}
