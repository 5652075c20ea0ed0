// The binding of an RTP session to its RTCP session: opening the pair and
// the link itself. Packets sent and received are reported by rtpWrite and
// rtpReadEx (packet.cpp); rtpClose closes the attached session.
#include "qelrtp_rtcp.h"
#include "qelrtp_rtp.h"
#include "rtp/rtp_session.h"

extern "C" {

RtpSessionHandle rtpOpenEx(uint16_t port, uint32_t ssrcPattern, uint32_t ssrcMask, const char *cname) {
    QelEndpoint local{};
    if (!rtpModuleLocal(port, &local)) return nullptr;
    RtpSession *session = rtpOpenAllocated(AF_INET, local, ssrcPattern, ssrcMask);
    if (session == nullptr || cname == nullptr) return session;

    // RTCP goes on the next port up, taken in 16 bits: 65535 gives 0, which
    // lets the system choose, as port 0 does.
    const auto rtcpPort = static_cast<uint16_t>(port != 0 ? port + 1 : 0);
    session->rtcpSession = rtcpOpen(session->ssrc, rtcpPort, cname);
    if (session->rtcpSession == nullptr) {
        rtpClose(session);
        return nullptr;
    }
    return session;
}

RtcpSessionHandle rtpGetRTCPSession(RtpSessionHandle session) { return session->rtcpSession; }

int32_t rtpSetRTCPSession(RtpSessionHandle session, RtcpSessionHandle rtcpSession) {
    session->rtcpSession = rtcpSession;  // the one replaced stays open and is the caller's
    return 0;
}

}  // extern "C"
