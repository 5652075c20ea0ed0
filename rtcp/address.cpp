// RTCP sessions at addresses of either family: the remote the reports go
// to, the bound address and the source of the compound last taken in.
#include "core/endpoint.h"
#include "qelrtp_rtcp.h"
#include "rtcp/rtcp_address.h"
#include "rtcp/rtcp_session.h"

namespace {

bool isUnspecified(const QelEndpoint &endpoint) {
    if (endpoint.any.sa_family == AF_INET) return endpoint.ipv4.sin_addr.s_addr == 0;
    return IN6_IS_ADDR_UNSPECIFIED(&endpoint.ipv6.sin6_addr) ||
           (QelIsIpv4Mapped(endpoint.ipv6.sin6_addr) && QelIpv4OfMapped(endpoint.ipv6.sin6_addr) == 0);
}

}  // namespace

int32_t rtcpJoinGroupOnSocket(RtcpSessionHandle session, const sockaddr *group, uint32_t ipv4Interface) {
    return QelSocketJoinGroup(&session->socket, group, ipv4Interface);
}

extern "C" {

int32_t rtcpSetRemote(RtcpSessionHandle session, const struct sockaddr *remote) {
    if (session == nullptr) return QEL_ERROR_INVALID;
    QelEndpoint endpoint{};
    const int32_t status = QelEndpointForSocket(&endpoint, remote, rtcpSocketFamily(session));
    if (status != 0) return status;
    // As with rtcpSetRemoteAddress, no address or no port stops the reports.
    if (isUnspecified(endpoint) || QelSockaddrPort(&endpoint.any) == 0) return rtcpStop(session);
    return rtcpStartReports(session, endpoint);
}

int32_t rtcpGetLocal(RtcpSessionHandle session, struct sockaddr_storage *local) {
    if (session == nullptr) return QEL_ERROR_INVALID;
    return QelSocketGetLocalForHost(&session->socket, local);
}

int32_t rtcpGetLastSource(RtcpSessionHandle session, struct sockaddr_storage *from) {
    if (session == nullptr || from == nullptr) return QEL_ERROR_INVALID;
    QelLockGet(&session->lock);
    const QelEndpoint source = session->lastSource;
    QelLockRelease(&session->lock);
    if (source.length == 0) return QEL_ERROR_NOT_FOUND;
    QelSockaddrToStorage(&source.any, from);
    return 0;
}

}  // extern "C"
