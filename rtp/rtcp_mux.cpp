// RTCP on the RTP port: the RTP session's switch, the hand-over of datagrams
// that look like RTCP to the attached RTCP session, and keeping that
// session's route to the RTP socket and remote address while it is attached.
#include <cstring>

#include "core/endpoint.h"
#include "qelcore.h"
#include "qelrtp_rtp.h"
#include "rtcp/rtcp_session.h"
#include "rtp/rtp_session.h"
#include "rtp/source_policy.h"

int32_t rtpTakeMuxedRtcp(RtpSession *session, uint8_t *datagram, int32_t length, const sockaddr *source) {
    // Without an RTCP session the datagram stays as it came, for the host's own.
    RtcpSession *rtcp = session->rtcpSession;
    if (rtcp == nullptr) return RTP_ERROR_RTCP;
    QelEndpoint sender{};
    sender.length = QelEndpointLengthOf(source->sa_family);
    std::memcpy(&sender.any, source, sender.length);
    rtcpReceiveMuxed(rtcp, &session->socket, datagram, length, sender);
    return RTP_ERROR_RTCP;
}

namespace {

// Where the media goes, and with it RTCP on the port: the latched sender
// while a latch holds, else the remote address.
QelEndpoint mediaDestination(RtpSession *session) {
    QelEndpoint copy{};
    return *rtpLatchedDestination(session, &copy);
}

}  // namespace

void rtpMuxFollowRemote(RtpSession *session) {
    if (!rtpHasReceiveHook(session, kRtpReceiveMuxed) || session->rtcpSession == nullptr) return;
    rtcpMuxFollowRemote(session->rtcpSession, mediaDestination(session));
}

void rtpMuxHandOver(RtpSession *session, RtcpSessionHandle next) {
    if (!rtpHasReceiveHook(session, kRtpReceiveMuxed)) return;
    RtcpSession *previous = session->rtcpSession;
    // The session given back to the caller reports from its own socket again.
    if (previous != nullptr && previous != next) rtcpMuxRoute(previous, nullptr, QelEndpoint{});
    if (next != nullptr) rtcpMuxRoute(next, &session->socket, mediaDestination(session));
}

extern "C" {

int32_t rtpSetRtcpMux(RtpSessionHandle session, int32_t on) {
    if (session == nullptr) return QEL_ERROR_INVALID;
    const bool muxed = on != 0;
    rtpSetReceiveHook(session, kRtpReceiveMuxed, muxed);
    RtcpSession *rtcp = session->rtcpSession;
    if (rtcp == nullptr) return 0;
    if (muxed) {
        rtcpMuxRoute(rtcp, &session->socket, mediaDestination(session));
    } else {
        rtcpMuxRoute(rtcp, nullptr, QelEndpoint{});
    }
    return 0;
}

}  // extern "C"
