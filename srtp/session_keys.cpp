// Keying sessions: rtpSetSrtp and rtcpSetSrtp build the new contexts first
// and only then swap them in, so that a failure leaves a session as it was;
// and the refusal counts of a session and its RTCP session.
#include "qelcore.h"
#include "qelrtp_srtp.h"
#include "rtcp/rtcp_session.h"
#include "rtp/rtp_session.h"
#include "srtp/srtp_channel.h"

namespace {

// Swaps the RTCP session's channel under its lock, so that the report timer
// and reception use either the old one or the new one whole; the old one is
// freed after, as neither holds it outside the lock.
void installRtcpChannel(RtcpSession *session, SrtpChannel *channel) {
    QelLockGet(&session->lock);
    SrtpChannel *old = session->srtp;
    srtpCarryCounts(old, channel);
    session->srtp = channel;
    QelLockRelease(&session->lock);
    srtpChannelDestroy(old);
}

// What `keys` gives a session: null keys give no channel, and success.
bool buildChannel(const RtpSrtpKeys *keys, SrtpPackets packets, SrtpChannel **out) {
    *out = keys != nullptr ? srtpChannelCreate(keys, packets) : nullptr;
    return keys == nullptr || *out != nullptr;
}

int32_t checkArguments(const void *session, const RtpSrtpKeys *keys) {
    if (session == nullptr || (keys != nullptr && srtpCheckKeys(keys) != 0)) return QEL_ERROR_INVALID;
    return 0;
}

}  // namespace

extern "C" {

int32_t rtpSetSrtp(RtpSessionHandle session, const RtpSrtpKeys *keys) {
    if (checkArguments(session, keys) != 0) return QEL_ERROR_INVALID;
    RtcpSession *rtcp = session->rtcpSession;
    SrtpChannel *media = nullptr;
    SrtpChannel *control = nullptr;
    if (!buildChannel(keys, SrtpPackets::Rtp, &media) ||
        (rtcp != nullptr && !buildChannel(keys, SrtpPackets::Rtcp, &control))) {
        srtpChannelDestroy(media);
        return QEL_ERROR_NO_MEMORY;
    }
    srtpCarryCounts(session->srtp, media);
    srtpChannelDestroy(session->srtp);
    session->srtp = media;
    rtpSetReceiveHook(session, kRtpReceiveKeyed, media != nullptr);
    if (rtcp != nullptr) installRtcpChannel(rtcp, control);
    return 0;
}

int32_t rtcpSetSrtp(RtcpSessionHandle session, const RtpSrtpKeys *keys) {
    if (checkArguments(session, keys) != 0) return QEL_ERROR_INVALID;
    SrtpChannel *control = nullptr;
    if (!buildChannel(keys, SrtpPackets::Rtcp, &control)) return QEL_ERROR_NO_MEMORY;
    installRtcpChannel(session, control);
    return 0;
}

int32_t rtpGetSrtpStats(RtpSessionHandle session, RtpSrtpStats *stats) {
    if (session == nullptr || stats == nullptr) return QEL_ERROR_INVALID;
    *stats = RtpSrtpStats{};
    srtpAddStats(session->srtp, stats);
    RtcpSession *rtcp = session->rtcpSession;
    if (rtcp != nullptr) {
        QelLockGet(&rtcp->lock);
        srtpAddStats(rtcp->srtp, stats);
        QelLockRelease(&rtcp->lock);
    }
    return 0;
}

}  // extern "C"
