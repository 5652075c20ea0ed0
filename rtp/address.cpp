// RTP sessions at addresses of either family: opening at a local address
// (with an RTCP session on an even port's odd neighbour), the remote, the
// bound address and the joining of multicast groups.
#include <arpa/inet.h>

#include "core/endpoint.h"
#include "qelrtp_rtcp.h"
#include "qelrtp_rtp.h"
#include "rtcp/rtcp_address.h"
#include "rtp/rtp_session.h"

namespace {

// Sessions tried for an even port with a free odd neighbour before the
// open gives up.
constexpr int kPortPairAttempts = 32;

// Attaches an RTCP session on the port after the RTP session's, at the same
// address; false when it cannot be opened (the RTP session stays open).
bool attachRtcp(RtpSession *session, QelEndpoint local, uint16_t rtpPort, const char *cname) {
    // Taken in 16 bits as rtpOpenEx does: 65535 gives 0, a port the system chooses.
    QelEndpointSetPort(&local, static_cast<uint16_t>(rtpPort + 1));
    session->rtcpSession = rtcpOpenBound(session->ssrc, local, cname);
    return session->rtcpSession != nullptr;
}

// Port 0 with RTCP: sessions are opened on ports the system picks until one
// is even and its odd neighbour takes the RTCP session. The sessions passed
// over stay open until the end, so the system does not hand their ports out
// again meanwhile.
RtpSession *openOnPortPair(int family, const QelEndpoint &local, uint32_t ssrcPattern, uint32_t ssrcMask,
                           const char *cname) {
    RtpSession *passedOver[kPortPairAttempts] = {};
    RtpSession *chosen = nullptr;
    for (int attempt = 0; attempt < kPortPairAttempts && chosen == nullptr; ++attempt) {
        RtpSession *session = rtpOpenAllocated(family, local, ssrcPattern, ssrcMask);
        if (session == nullptr) break;
        const uint16_t port = rtpGetPort(session);
        if (port != 0 && port % 2 == 0 && attachRtcp(session, local, port, cname)) {
            chosen = session;
        } else {
            passedOver[attempt] = session;
        }
    }
    for (RtpSession *session : passedOver)
        if (session != nullptr) rtpClose(session);
    return chosen;
}

}  // namespace

extern "C" {

RtpSessionHandle rtpOpenAt(const struct sockaddr *local, uint32_t ssrcPattern, uint32_t ssrcMask,
                           const char *cname) {
    if (local == nullptr || (local->sa_family != AF_INET && local->sa_family != AF_INET6)) return nullptr;
    const int family = local->sa_family;
    QelEndpoint bound{};
    if (QelEndpointForSocket(&bound, local, family) != 0) return nullptr;
    const uint16_t port = QelSockaddrPort(&bound.any);
    if (cname != nullptr && port == 0) return openOnPortPair(family, bound, ssrcPattern, ssrcMask, cname);

    RtpSession *session = rtpOpenAllocated(family, bound, ssrcPattern, ssrcMask);
    if (session == nullptr || cname == nullptr) return session;
    if (!attachRtcp(session, bound, port, cname)) {
        rtpClose(session);
        return nullptr;
    }
    return session;
}

int32_t rtpSetRemote(RtpSessionHandle session, const struct sockaddr *remote) {
    if (session == nullptr) return QEL_ERROR_INVALID;
    const int32_t status = QelEndpointForSocket(&session->remote, remote, rtpSocketFamily(session));
    if (status == 0) rtpMuxFollowRemote(session);
    return status;
}

int32_t rtpGetLocal(RtpSessionHandle session, struct sockaddr_storage *local) {
    if (session == nullptr) return QEL_ERROR_INVALID;
    return QelSocketGetLocalForHost(&session->socket, local);
}

int32_t rtpJoinGroup(RtpSessionHandle session, const struct sockaddr *group) {
    if (session == nullptr || group == nullptr) return QEL_ERROR_INVALID;
    // An IPv4 group is joined on the interface of the session's own IPv4
    // address, or the module's when the session is bound to any.
    sockaddr_storage bound{};
    const int32_t status = QelSocketGetLocalForHost(&session->socket, &bound);
    if (status != 0) return status;
    uint32_t ipv4Interface = rtpModule.localAddress;
    if (bound.ss_family == AF_INET) {
        const uint32_t own = ntohl(reinterpret_cast<const sockaddr_in *>(&bound)->sin_addr.s_addr);
        if (own != 0) ipv4Interface = own;
    }
    const int32_t joined = QelSocketJoinGroup(&session->socket, group, ipv4Interface);
    if (joined != 0 || session->rtcpSession == nullptr) return joined;
    return rtcpJoinGroupOnSocket(session->rtcpSession, group, ipv4Interface);
}

}  // extern "C"
