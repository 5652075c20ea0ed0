// RTCP on the RTP port: the RTP session's switch, the hand-over of datagrams
// that look like RTCP to the attached RTCP session, and keeping that
// session's route to the RTP socket and remote address while it is attached.
#include "qelcore.h"
#include "qelrtp_rtp.h"
#include "rtcp/rtcp_session.h"
#include "rtp/rtp_session.h"

int32_t rtpTakeMuxedRtcp(RtpSession *session, uint8_t *datagram, int32_t length, const QelAddress &source) {
    // Without an RTCP session the datagram stays as it came, for the host's own.
    RtcpSession *rtcp = session->rtcpSession;
    if (rtcp != nullptr) rtcpReceiveMuxed(rtcp, &session->socket, datagram, length, source);
    return RTP_ERROR_RTCP;
}

void rtpMuxFollowRemote(RtpSession *session) {
    if (session->rtcpMux.load(std::memory_order_relaxed) == 0 || session->rtcpSession == nullptr) return;
    rtcpMuxFollowRemote(session->rtcpSession, session->remoteAddress);
}

void rtpMuxHandOver(RtpSession *session, RtcpSessionHandle next) {
    if (session->rtcpMux.load(std::memory_order_relaxed) == 0) return;
    RtcpSession *previous = session->rtcpSession;
    // The session given back to the caller reports from its own socket again.
    if (previous != nullptr && previous != next) rtcpMuxRoute(previous, nullptr, QelAddress{});
    if (next != nullptr) rtcpMuxRoute(next, &session->socket, session->remoteAddress);
}

extern "C" {

int32_t rtpSetRtcpMux(RtpSessionHandle session, int32_t on) {
    if (session == nullptr) return QEL_ERROR_INVALID;
    const uint32_t muxed = on != 0 ? 1u : 0u;
    session->rtcpMux.store(muxed, std::memory_order_relaxed);
    RtcpSession *rtcp = session->rtcpSession;
    if (rtcp == nullptr) return 0;
    if (muxed != 0) {
        rtcpMuxRoute(rtcp, &session->socket, session->remoteAddress);
    } else {
        rtcpMuxRoute(rtcp, nullptr, QelAddress{});
    }
    return 0;
}

}  // extern "C"
