// Addresses of either family and the UDP sockets that speak both: the
// conversions between what a host gives and what a socket sends to, and the
// socket calls that take such addresses.
#include "core/endpoint.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cstring>

namespace {

// Addresses move between two forms: the one a socket of a given family can send to, where an IPv6
// socket needs IPv4 as IPv4-mapped, and the one a host reads, where such an address is plain
// AF_INET. Both conversions rest on one helper that recognises IPv4 in either form. A socket is
// constructed, then bound with an endpoint already in its form, and its local address can be read
// back raw or in host form. Where a socket call checks for an injected fault itself, it does so
// before looking at its arguments, so the injected status wins over QEL_ERROR_INVALID.
bool usable(const QelSocket *socket) { return socket != nullptr && socket->handle >= 0; }

sockaddr_in6 mappedFromIpv4(const sockaddr_in &ipv4) {
    sockaddr_in6 ipv6{};
    ipv6.sin6_family = AF_INET6;
    ipv6.sin6_port = ipv4.sin_port;
    // Bytes 0 to 9 are still zero from the initialisation, which the mapped prefix requires. The
    // port and the four address bytes are in network order on both sides, so they are copied
    // without conversion.
    ipv6.sin6_addr.s6_addr[10] = 0xFF;
    ipv6.sin6_addr.s6_addr[11] = 0xFF;
    std::memcpy(&ipv6.sin6_addr.s6_addr[12], &ipv4.sin_addr, 4);
    return ipv6;
}

sockaddr_in ipv4FromMapped(const sockaddr_in6 &ipv6) {
    sockaddr_in ipv4{};
    ipv4.sin_family = AF_INET;
    ipv4.sin_port = ipv6.sin6_port;
    std::memcpy(&ipv4.sin_addr, &ipv6.sin6_addr.s6_addr[12], 4);
    return ipv4;
}

// The address as plain IPv4 when it is IPv4 or IPv4-mapped.
bool asIpv4(const sockaddr *address, sockaddr_in *ipv4) {
    if (address->sa_family == AF_INET) {
        // Copied rather than read through a cast pointer, so that `address` needs no stricter
        // alignment than a plain sockaddr has.
        std::memcpy(ipv4, address, sizeof *ipv4);
        return true;
    }
    if (address->sa_family != AF_INET6) return false;
    sockaddr_in6 ipv6{};
    std::memcpy(&ipv6, address, sizeof ipv6);
    if (!QelIsIpv4Mapped(ipv6.sin6_addr)) return false;
    *ipv4 = ipv4FromMapped(ipv6);
    return true;
}

}  // namespace

socklen_t QelEndpointLengthOf(int family) {
    if (family == AF_INET) return sizeof(sockaddr_in);
    if (family == AF_INET6) return sizeof(sockaddr_in6);
    return 0;
}

int32_t QelEndpointForSocket(QelEndpoint *endpoint, const sockaddr *address, int socketFamily) {
    if (endpoint == nullptr || address == nullptr) return QEL_ERROR_INVALID;
    if (address->sa_family != AF_INET && address->sa_family != AF_INET6) return QEL_ERROR_INVALID;
    // Built aside and stored only when complete, so `address` may also point into *endpoint.
    QelEndpoint made{};
    sockaddr_in ipv4{};
    const bool isIpv4 = asIpv4(address, &ipv4);
    if (socketFamily == AF_INET) {
        if (!isIpv4) return QEL_STATUS_FROM_ERRNO(EAFNOSUPPORT);
        made.ipv4 = ipv4;
        made.length = sizeof made.ipv4;
    } else if (socketFamily == AF_INET6) {
        // Tests the family and not isIpv4: an address that is already mapped is copied whole and
        // so keeps its scope id and flow information.
        if (address->sa_family == AF_INET) {
            made.ipv6 = mappedFromIpv4(ipv4);
        } else {
            std::memcpy(&made.ipv6, address, sizeof made.ipv6);
        }
        made.length = sizeof made.ipv6;
    } else {
        return QEL_ERROR_INVALID;
    }
    *endpoint = made;
    return 0;
}

void QelEndpointFromIpv4(QelEndpoint *endpoint, uint32_t ip, uint16_t port, int socketFamily) {
    sockaddr_in ipv4{};
    ipv4.sin_family = AF_INET;
    ipv4.sin_addr.s_addr = htonl(ip);
    ipv4.sin_port = htons(port);
    *endpoint = QelEndpoint{};
    // There is no error result here: a family other than AF_INET6 gives the plain IPv4 form.
    if (socketFamily == AF_INET6) {
        endpoint->ipv6 = mappedFromIpv4(ipv4);
        endpoint->length = sizeof endpoint->ipv6;
    } else {
        endpoint->ipv4 = ipv4;
        endpoint->length = sizeof endpoint->ipv4;
    }
}

bool QelEndpointConstructIpv4(QelEndpoint *endpoint, uint32_t ip, uint16_t port) {
    QelAddress address{};
    // The storage is never null here, so an injected AddressConstruct fault is what can make this
    // fail.
    if (QelAddressConstructIpv4(&address, ip, port) == nullptr) return false;
    QelEndpointFromIpv4(endpoint, QelAddressIpv4GetIp(QelAddressGetIpv4(&address)), QelAddressGetIpPort(&address),
                        AF_INET);
    return true;
}

void QelSockaddrToStorage(const sockaddr *address, sockaddr_storage *storage) {
    // `address` may lie in `storage` itself: it is read whole before
    // anything is written.
    sockaddr_in ipv4{};
    sockaddr_in6 ipv6{};
    const bool isIpv4 = asIpv4(address, &ipv4);
    if (!isIpv4 && address->sa_family == AF_INET6) std::memcpy(&ipv6, address, sizeof ipv6);
    std::memset(storage, 0, sizeof *storage);
    // Decides from the local copies alone, because the memset has cleared `address` if it lies in
    // `storage`. For another family ipv6.sin6_family is still 0, so nothing is copied and the
    // storage stays zero.
    if (isIpv4) {
        std::memcpy(storage, &ipv4, sizeof ipv4);
    } else if (ipv6.sin6_family == AF_INET6) {
        std::memcpy(storage, &ipv6, sizeof ipv6);
    }
}

uint16_t QelSockaddrPort(const sockaddr *address) {
    if (address->sa_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in *>(address)->sin_port);
    if (address->sa_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6 *>(address)->sin6_port);
    return 0;
}

int32_t QelSocketConstructFamily(QelSocket *socket, int family) {
    int32_t status = 0;
    if (QelFaultHit(QelFaultPoint::SocketConstruct, &status)) return status;
    if (socket == nullptr || (family != AF_INET && family != AF_INET6)) return QEL_ERROR_INVALID;
    const int handle = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (handle < 0) return QelErrnoStatus();
    const int off = 0;
    // Linux takes the default of IPV6_V6ONLY from a system setting, so it is switched off
    // explicitly. With it on, the socket could not exchange IPv4 traffic through mapped addresses.
    if (family == AF_INET6 && setsockopt(handle, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) {
        // Taken before close, which may change errno.
        status = QelErrnoStatus();
        close(handle);
        return status;
    }
    // Stored only once the socket is fully set up, so a failure leaves *socket as it was. A handle
    // held there before is overwritten, not closed.
    socket->handle = handle;
    return 0;
}

int32_t QelSocketGetFamily(QelSocket *socket, int *family) {
    if (!usable(socket) || family == nullptr) return QEL_ERROR_INVALID;
    int domain = 0;
    socklen_t size = sizeof domain;
    if (getsockopt(socket->handle, SOL_SOCKET, SO_DOMAIN, &domain, &size) != 0) return QelErrnoStatus();
    *family = domain;
    return 0;
}

int32_t QelSocketBindEndpoint(QelSocket *socket, const QelEndpoint *local) {
    int32_t status = 0;
    if (QelFaultHit(QelFaultPoint::SocketBind, &status)) return status;
    if (!usable(socket) || local == nullptr) return QEL_ERROR_INVALID;
    if (bind(socket->handle, &local->any, local->length) != 0) return QelErrnoStatus();
    return 0;
}

int32_t QelSocketGetLocalEndpoint(QelSocket *socket, sockaddr_storage *local) {
    int32_t status = 0;
    if (QelFaultHit(QelFaultPoint::SocketGetLocalAddress, &status)) return status;
    if (!usable(socket) || local == nullptr) return QEL_ERROR_INVALID;
    socklen_t size = sizeof *local;
    if (getsockname(socket->handle, reinterpret_cast<sockaddr *>(local), &size) != 0) return QelErrnoStatus();
    return 0;
}

int32_t QelSocketGetLocalForHost(QelSocket *socket, sockaddr_storage *local) {
    if (local == nullptr) return QEL_ERROR_INVALID;
    // Read into a separate buffer, so that *local is untouched when the query fails.
    sockaddr_storage bound{};
    const int32_t status = QelSocketGetLocalEndpoint(socket, &bound);
    if (status != 0) return status;
    QelSockaddrToStorage(reinterpret_cast<const sockaddr *>(&bound), local);
    return 0;
}

int32_t QelSocketJoinGroup(QelSocket *socket, const sockaddr *group, uint32_t ipv4Interface) {
    int32_t status = 0;
    if (QelFaultHit(QelFaultPoint::SocketJoinMulticastGroup, &status)) return status;
    if (!usable(socket) || group == nullptr) return QEL_ERROR_INVALID;
    if (group->sa_family == AF_INET) {
        // Linux takes the IPv4 membership call on an IPv6 socket too: its
        // IPv4 traffic arrives IPv4-mapped.
        ip_mreq request{};
        request.imr_multiaddr = reinterpret_cast<const sockaddr_in *>(group)->sin_addr;
        request.imr_interface.s_addr = htonl(ipv4Interface);
        if (setsockopt(socket->handle, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request) != 0)
            return QelErrnoStatus();
        return 0;
    }
    if (group->sa_family != AF_INET6) return QEL_ERROR_INVALID;
    int family = 0;
    // Asked before the join, so that an IPv4 socket gives a definite EAFNOSUPPORT instead of
    // whatever setsockopt would report for an IPv6 option.
    status = QelSocketGetFamily(socket, &family);
    if (status != 0) return status;
    if (family != AF_INET6) return QEL_STATUS_FROM_ERRNO(EAFNOSUPPORT);
    const auto *ipv6 = reinterpret_cast<const sockaddr_in6 *>(group);
    // Gives the status that Linux itself returns from the IPv4 join above when the address is not
    // multicast.
    if (!IN6_IS_ADDR_MULTICAST(&ipv6->sin6_addr)) return QEL_STATUS_FROM_ERRNO(EINVAL);
    ipv6_mreq request{};
    request.ipv6mr_multiaddr = ipv6->sin6_addr;
    request.ipv6mr_interface = ipv6->sin6_scope_id;
    if (setsockopt(socket->handle, IPPROTO_IPV6, IPV6_JOIN_GROUP, &request, sizeof request) != 0)
        return QelErrnoStatus();
    return 0;
}
