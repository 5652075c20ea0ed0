// Reports that follow a latched host: to the address its RTCP comes from.
#include "core/endpoint_compare.h"
#include "rtcp/rtcp_latch.h"
#include "rtcp/rtcp_session.h"

namespace {

QelEndpoint withPort(QelEndpoint endpoint, uint16_t port) {
    QelEndpointSetPort(&endpoint, port);
    return endpoint;
}

// Both name the same host, whatever their ports.
bool sameHost(const QelEndpoint &a, const QelEndpoint &b) {
    const QelEndpoint bAtPortOfA = withPort(b, QelSockaddrPort(&a.any));
    return QelSameAddressAndPort(&a.any, &bAtPortOfA.any);
}

}  // namespace

void rtcpFollowCompoundSource(RtcpSession *session, const QelEndpoint &source) {
    // Only the latched host moves the reports: a stranger's RTCP does not.
    if (session->followsLatch != 0 && sameHost(source, session->latchedHost)) session->remote = source;
}

void rtcpFollowLatch(RtcpSessionHandle session, const QelEndpoint &rtpSource) {
    QelEndpoint host{};
    if (QelEndpointForSocket(&host, &rtpSource.any, rtcpSocketFamily(session)) != 0) return;
    QelLockGet(&session->lock);
    session->followsLatch = 1;
    session->latchedHost = host;
    // The host's RTCP may have come before its media latched.
    const bool heard = sameHost(session->lastSource, host);
    const QelEndpoint remote =
        heard ? session->lastSource : withPort(host, static_cast<uint16_t>(QelSockaddrPort(&host.any) + 1));
    QelLockRelease(&session->lock);
    rtcpStartReports(session, remote);
}

void rtcpStopFollowingLatch(RtcpSessionHandle session) {
    QelLockGet(&session->lock);
    session->followsLatch = 0;
    QelLockRelease(&session->lock);
}
