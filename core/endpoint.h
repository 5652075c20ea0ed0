// Socket addresses of either family, as the sessions keep them: the remote
// a session sends to and the source of each datagram it receives. A remote
// is kept in the form the session's socket speaks, ready for sendto: an
// IPv6 socket takes an IPv4 peer as an IPv4-mapped address. Results are 0
// or a negative core status, as in qel_core.h.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

#include "core/errno_status.h"
#include "core/fault.h"
#include "core/qel_core.h"

struct QelEndpoint {
    union {
        sockaddr any;
        sockaddr_in ipv4;
        sockaddr_in6 ipv6;
    };
    socklen_t length;  // of the address in use: sizeof ipv4 or sizeof ipv6
};

// The length of an address of `family` (AF_INET or AF_INET6), else 0.
socklen_t QelEndpointLengthOf(int family);

// Stores `address` (AF_INET or AF_INET6; its length follows from its
// family) in the form a socket of `socketFamily` sends to: an IPv4 address
// for an IPv6 socket becomes IPv4-mapped, an IPv4-mapped one for an IPv4
// socket plain IPv4. QEL_ERROR_INVALID for a null address or another
// family; QEL_STATUS_FROM_ERRNO(EAFNOSUPPORT) for an IPv6 address that an
// IPv4 socket cannot reach. *endpoint is untouched on failure.
int32_t QelEndpointForSocket(QelEndpoint *endpoint, const sockaddr *address, int socketFamily);

// A host-order IPv4 address and port in the form a socket of
// `socketFamily` sends to.
void QelEndpointFromIpv4(QelEndpoint *endpoint, uint32_t ip, uint16_t port, int socketFamily);

// A host-order IPv4 address and port for an IPv4 socket, made as the core
// makes its IPv4 addresses (injectable as QelAddressConstructIpv4): false,
// and *endpoint untouched, when it cannot be made.
bool QelEndpointConstructIpv4(QelEndpoint *endpoint, uint32_t ip, uint16_t port);

// Copies an address as the system wrote it (recvfrom, getsockname) or as an
// endpoint holds it into `storage` as a host reads it: an IPv4-mapped
// address is given as plain AF_INET. The rest of *storage is zeroed, and so
// is all of it for another family. `address` may point into `storage`.
void QelSockaddrToStorage(const sockaddr *address, sockaddr_storage *storage);

// The port of an AF_INET or AF_INET6 address in host order; 0 for another family.
uint16_t QelSockaddrPort(const sockaddr *address);

// Sets the port (host order) of an endpoint of either family.
inline void QelEndpointSetPort(QelEndpoint *endpoint, uint16_t port) {
    if (endpoint->any.sa_family == AF_INET6) {
        endpoint->ipv6.sin6_port = htons(port);
    } else {
        endpoint->ipv4.sin_port = htons(port);
    }
}

// True when the IPv6 address carries an IPv4 one (::ffff:a.b.c.d).
inline bool QelIsIpv4Mapped(const in6_addr &address) { return IN6_IS_ADDR_V4MAPPED(&address); }

// The IPv4 address (host order) inside an IPv4-mapped one.
inline uint32_t QelIpv4OfMapped(const in6_addr &address) {
    const uint8_t *bytes = address.s6_addr;
    return static_cast<uint32_t>(bytes[12]) << 24 | static_cast<uint32_t>(bytes[13]) << 16 |
           static_cast<uint32_t>(bytes[14]) << 8 | bytes[15];
}

// Rewrites an IPv4-mapped IPv6 address in place as plain AF_INET, as a
// host reads it; any other address is left as it is. Inline, for the
// receive path: only a mapped address pays for the rewrite.
inline void QelStorageUnmap(sockaddr_storage *storage) {
    if (storage->ss_family != AF_INET6) return;
    if (QelIsIpv4Mapped(reinterpret_cast<const sockaddr_in6 *>(storage)->sin6_addr))
        QelSockaddrToStorage(reinterpret_cast<const sockaddr *>(storage), storage);
}

// ---- Sockets of either family ----------------------------------------------
// Injectable as the IPv4 calls of qel_core.h are, at the same fault points.

// A UDP socket of `family` (AF_INET or AF_INET6, else QEL_ERROR_INVALID),
// blocking, close-on-exec. An IPv6 socket is dual stack (IPV6_V6ONLY off):
// bound to :: it receives IPv4 too, and it sends to IPv4-mapped addresses.
int32_t QelSocketConstructFamily(QelSocket *socket, int family);
// The socket's family (AF_INET or AF_INET6).
int32_t QelSocketGetFamily(QelSocket *socket, int *family);
// Binds to `local`, an address in the socket's form (QelEndpointForSocket).
int32_t QelSocketBindEndpoint(QelSocket *socket, const QelEndpoint *local);
// The bound address as the system gives it; after a bind to port 0, the
// port the system chose (injectable as QelSocketGetLocalAddress).
int32_t QelSocketGetLocalEndpoint(QelSocket *socket, sockaddr_storage *local);
// The same as a host reads it (QelSockaddrToStorage).
int32_t QelSocketGetLocalForHost(QelSocket *socket, sockaddr_storage *local);
// Joins `group` (AF_INET or AF_INET6, else QEL_ERROR_INVALID). An IPv4 group
// is joined on the interface with the host-order address `ipv4Interface`
// (0: the system's choice), also from a dual-stack IPv6 socket; an IPv6
// group on the interface its scope id names (0: the system's choice), from
// an IPv6 socket only (QEL_STATUS_FROM_ERRNO(EAFNOSUPPORT) from an IPv4 one).
// A group that is not multicast gives QEL_STATUS_FROM_ERRNO(EINVAL)
// (injectable as QelSocketJoinMulticastGroup).
int32_t QelSocketJoinGroup(QelSocket *socket, const sockaddr *group, uint32_t ipv4Interface);

// Sends one datagram of `count` bytes to an address in the socket's form:
// one sendto, nothing allocated (injectable as QelSocketSendBuffer).
inline int32_t QelSocketSendToEndpoint(QelSocket *socket, const void *bytes, int32_t count,
                                       const QelEndpoint *destination) {
    int32_t status = 0;
    if (QelFaultHit(QelFaultPoint::SocketSend, &status)) return status;
    if (count < 0) return QEL_ERROR_INVALID;
    const ssize_t sent =
        sendto(socket->handle, bytes, static_cast<size_t>(count), 0, &destination->any, destination->length);
    return sent < 0 ? QelErrnoStatus() : 0;
}
