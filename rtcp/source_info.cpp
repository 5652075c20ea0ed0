// What a session knows of one source, or of itself, as the exported
// RtcpSourceInfo record.
#include <cstring>

#include "rtcp/rtcp_session.h"

namespace {

// Taken from the exported field itself, so the scan limit and the zero fill follow its size. A
// text that fills the field leaves no terminating zero.
constexpr size_t kCnameTextRoom = sizeof(RtcpSourceInfo{}.cname);

void copySenderInfo(RtcpSourceSenderInfo *out, uint32_t valid, const RtcpSenderInfo &in) {
    out->valid = valid;
    // The seconds go to ntpMsw and the fraction to ntpLsw: 0x0000000580000000, 5.5 seconds, gives
    // 5 and 0x80000000.
    out->ntpMsw = static_cast<uint32_t>(in.ntpTime >> 32);
    out->ntpLsw = static_cast<uint32_t>(in.ntpTime);
    out->rtpTimestamp = in.rtpTimestamp;
    out->packetCount = in.packetCount;
    out->octetCount = in.octetCount;
}

void copyReport(RtcpSourceReportInfo *out, const RtcpReportBlock &in) {
    out->valid = 1;
    // Splits the word that computeLossFields packs: 0x40FFFFFF gives a fraction of 64 (64/256, a
    // quarter) and 0xFFFFFF, a cumulative loss of -1.
    out->fractionLost = in.lossWord >> 24;
    out->cumulativeLost = in.lossWord & 0xFFFFFFU;  // 24-bit two's complement, not sign-extended
    out->extendedHighestSeq = in.extendedHighestSeq;
    out->jitter = in.jitter;
    out->lastSr = in.lastSr;
    out->delaySinceLastSr = in.delaySinceLastSr;
}

// The item's text up to its zero byte, at most the field's 255 bytes; the
// rest of the field is zero-filled.
void copyCname(char *out, const uint8_t *item) {
    // Skips the SDES item's type and length bytes; the length byte is not consulted.
    const char *text = reinterpret_cast<const char *>(item + 2);
    const size_t length = strnlen(text, kCnameTextRoom);
    std::memcpy(out, text, length);
    std::memset(out + length, 0, kCnameTextRoom - length);
}

}  // namespace

int32_t rtcpGetSourceInfo(RtcpSessionHandle session, uint32_t ssrc, RtcpSourceInfo *info) {
    // Held through the copying, so packet accounting on another thread cannot change the counters
    // halfway.
    QelLockGet(&session->lock);
    if (ssrc == session->ssrc) {
        info->isSelf = 1;
        copySenderInfo(&info->senderInfo, session->sentSinceReport, session->senderInfo);
        // Only the flags are cleared; the other report fields keep the caller's old contents.
        info->reportFromSource.valid = 0;
        info->reportToSource.valid = 0;
        copyCname(info->cname, session->cnameItem);
        QelLockRelease(&session->lock);
        return 0;
    }
    const RtcpParticipant *entry = findParticipant(session, ssrc);
    // Unlike packet reception, a query adds no entry, and `info` stays unwritten.
    if (entry == nullptr) {
        QelLockRelease(&session->lock);
        return RTCP_ERROR_UNKNOWN_SOURCE;
    }
    info->isSelf = 0;
    copySenderInfo(&info->senderInfo, entry->invalid == 0 ? 1 : 0, entry->senderInfo);
    copyReport(&info->reportFromSource, entry->reportFromSource);
    copyReport(&info->reportToSource, entry->reportToSource);
    copyCname(info->cname, entry->cnameItem);
    QelLockRelease(&session->lock);
    return 0;
}
