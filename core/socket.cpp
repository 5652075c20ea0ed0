// UDP/IPv4 sockets over the system's socket calls. The send and receive
// paths make exactly one system call each and touch nothing else.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <initializer_list>

#include "core/endpoint.h"
#include "core/errno_status.h"
#include "core/fault.h"
#include "core/qel_core.h"
#include "core/socket_receive.h"

namespace {

// Each call turns one QelSocket operation into a system call and gives back 0 or a QEL status,
// with addresses held in host byte order outside and swapped to network order only on the way into
// the system. The handle is the only state the calls share: construct fills it, destruct sets it
// to -1, and the calls between them need it open. Where a call has an injected fault point, that
// is tested before the arguments, so a forced failure leaves the socket and the outputs untouched.
// Receiving goes through QelSocketReceiveDatagram, which holds its own fault point.
sockaddr_in toSockaddr(const QelAddress *address) {
    sockaddr_in inet{};
    inet.sin_family = AF_INET;
    inet.sin_addr.s_addr = htonl(address->ipv4.ip);
    inet.sin_port = htons(address->port);
    return inet;
}

// Reads the IPv4 fields without looking at the family, so it fits only a structure that an IPv4
// socket call has filled.
void fromSockaddr(const sockaddr_in &inet, QelAddress *address) {
    address->ipv4.ip = ntohl(inet.sin_addr.s_addr);
    address->port = ntohs(inet.sin_port);
}

// Descriptor 0 is valid, so only negative handles count as closed; a second destruct therefore
// returns QEL_ERROR_INVALID.
bool usable(const QelSocket *socket) { return socket != nullptr && socket->handle >= 0; }

// For options that take a plain int. The caller has already checked the socket.
int32_t setIntOption(QelSocket *socket, int level, int name, int value) {
    if (setsockopt(socket->handle, level, name, &value, sizeof value) != 0) return QelErrnoStatus();
    return 0;
}

}  // namespace

// The handle is written only on success, so a failed construct leaves the record as it was. An
// earlier open handle is overwritten, not closed: destruct first. Protocol 0 lets the system pick
// UDP for a datagram socket.
int32_t QelSocketConstruct(QelSocket *socket, int32_t kind, int32_t protocol) {
    int32_t status = 0;
    if (QelFaultHit(QelFaultPoint::SocketConstruct, &status)) return status;
    if (socket == nullptr || kind != kQelSocketKindUdp) return QEL_ERROR_INVALID;
    const int handle = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, protocol);
    if (handle < 0) return QelErrnoStatus();
    socket->handle = handle;
    return 0;
}

int32_t QelSocketDestruct(QelSocket *socket) {
    if (!usable(socket)) return QEL_ERROR_INVALID;
    const int handle = socket->handle;
    // Cleared before the close, so that even a failed close leaves the socket unusable and the
    // descriptor number, which the system may hand out again, is not closed twice.
    socket->handle = -1;
    // Linux releases the descriptor even when close reports an error.
    return close(handle) == 0 ? 0 : QelErrnoStatus();
}

// A size of -1 leaves that buffer alone: (65536, -1) changes only the send side. The send size is
// applied first and stays in force if the receive size then fails.
int32_t QelSocketSetBuffers(QelSocket *socket, int32_t sendSize, int32_t receiveSize) {
    int32_t status = 0;
    if (QelFaultHit(QelFaultPoint::SocketSetBuffers, &status)) return status;
    if (!usable(socket) || sendSize < -1 || receiveSize < -1) return QEL_ERROR_INVALID;
    if (sendSize != -1) {
        status = setIntOption(socket, SOL_SOCKET, SO_SNDBUF, sendSize);
        if (status != 0) return status;
    }
    if (receiveSize != -1) return setIntOption(socket, SOL_SOCKET, SO_RCVBUF, receiveSize);
    return 0;
}

// Only ever enlarges: a buffer that is already big enough keeps its size. Linux silently caps a
// request at its system limit, so 0 means the request was accepted, not that the minimum was
// reached.
int32_t QelSocketRaiseBuffers(QelSocket *socket, int32_t minimumBytes) {
    int32_t status = 0;
    if (QelFaultHit(QelFaultPoint::SocketSetBuffers, &status)) return status;
    if (!usable(socket) || minimumBytes < 0) return QEL_ERROR_INVALID;
    for (const int name : {SO_SNDBUF, SO_RCVBUF}) {
        int current = 0;
        socklen_t size = sizeof current;
        if (getsockopt(socket->handle, SOL_SOCKET, name, &current, &size) != 0) return QelErrnoStatus();
        // The system reports twice the size it was asked for: half of it
        // is its bookkeeping.
        if (current / 2 >= minimumBytes) continue;
        // The request is the undoubled size. With 212992 reported, half is 106496: a minimum of
        // 100000 skips this line, while 200000 gets here.
        status = setIntOption(socket, SOL_SOCKET, name, minimumBytes);
        if (status != 0) return status;
    }
    return 0;
}

int32_t QelSocketSetBroadcast(QelSocket *socket, int32_t on) {
    int32_t status = 0;
    if (QelFaultHit(QelFaultPoint::SocketSetBroadcast, &status)) return status;
    if (!usable(socket)) return QEL_ERROR_INVALID;
    return setIntOption(socket, SOL_SOCKET, SO_BROADCAST, on != 0 ? 1 : 0);
}

int32_t QelSocketSetBlocking(QelSocket *socket, int32_t on) {
    int32_t status = 0;
    if (QelFaultHit(QelFaultPoint::SocketSetBlocking, &status)) return status;
    if (!usable(socket)) return QEL_ERROR_INVALID;
    // FIONBIO switches non-blocking mode on, the inverse of `on`.
    int nonBlocking = on != 0 ? 0 : 1;
    return ioctl(socket->handle, FIONBIO, &nonBlocking) == 0 ? 0 : QelErrnoStatus();
}

// Port 0 lets the system choose a free port; QelSocketGetLocalAddress then tells which.
int32_t QelSocketBind(QelSocket *socket, const QelAddress *local) {
    int32_t status = 0;
    if (QelFaultHit(QelFaultPoint::SocketBind, &status)) return status;
    if (!usable(socket) || local == nullptr) return QEL_ERROR_INVALID;
    const sockaddr_in inet = toSockaddr(local);
    if (bind(socket->handle, reinterpret_cast<const sockaddr *>(&inet), sizeof inet) != 0) return QelErrnoStatus();
    return 0;
}

// The socket is not checked here: it must be a constructed one. A count of 0 sends an empty
// datagram. UDP takes a datagram whole or not at all, so success needs no byte count.
int32_t QelSocketSendBuffer(QelSocket *socket, const void *bytes, int32_t count, const QelAddress *destination) {
    int32_t status = 0;
    if (QelFaultHit(QelFaultPoint::SocketSend, &status)) return status;
    if (count < 0 || destination == nullptr) return QEL_ERROR_INVALID;
    const sockaddr_in inet = toSockaddr(destination);
    const ssize_t sent = sendto(socket->handle, bytes, static_cast<size_t>(count), 0,
                                reinterpret_cast<const sockaddr *>(&inet), sizeof inet);
    return sent < 0 ? QelErrnoStatus() : 0;
}

int32_t QelSocketReceiveBuffer(QelSocket *socket, void *buffer, int32_t capacity, int32_t *received,
                               QelAddress *source) {
    sockaddr_in inet{};
    const int32_t status =
        QelSocketReceiveDatagram(socket, buffer, capacity, received, reinterpret_cast<sockaddr *>(&inet), sizeof inet);
    // The sender is optional and is written only on success. `received` may exceed `capacity`: a
    // 2000-byte datagram read into 1500 bytes reports 2000.
    if (status == 0 && source != nullptr) fromSockaddr(inet, source);
    return status;
}

// The descriptor stays open, so a destruct is still due afterwards.
int32_t QelSocketShutdownReceive(QelSocket *socket) {
    if (!usable(socket)) return QEL_ERROR_INVALID;
    // An unconnected UDP socket gives ENOTCONN, yet Linux shuts its receive
    // side and wakes its blocked receivers all the same.
    if (shutdown(socket->handle, SHUT_RD) != 0 && errno != ENOTCONN) return QelErrnoStatus();
    return 0;
}

int32_t QelSocketGetLocalAddress(QelSocket *socket, QelAddress *local) {
    int32_t status = 0;
    if (QelFaultHit(QelFaultPoint::SocketGetLocalAddress, &status)) return status;
    if (!usable(socket) || local == nullptr) return QEL_ERROR_INVALID;
    sockaddr_in inet{};
    socklen_t inetSize = sizeof inet;
    if (getsockname(socket->handle, reinterpret_cast<sockaddr *>(&inet), &inetSize) != 0) return QelErrnoStatus();
    fromSockaddr(inet, local);
    return 0;
}

// For UDP, Linux gives the size of the next datagram, not the sum of all that wait; 0 can also
// mean that an empty datagram is next.
int32_t QelSocketGetBytesAvailable(QelSocket *socket, int32_t *bytes) {
    int32_t status = 0;
    if (QelFaultHit(QelFaultPoint::SocketGetBytesAvailable, &status)) return status;
    if (!usable(socket) || bytes == nullptr) return QEL_ERROR_INVALID;
    int waiting = 0;
    if (ioctl(socket->handle, FIONREAD, &waiting) != 0) return QelErrnoStatus();
    *bytes = waiting;
    return 0;
}

int32_t QelSocketJoinMulticastGroup(QelSocket *socket, const QelAddress *group, const QelAddress *interfaceAddress) {
    int32_t status = 0;
    if (QelFaultHit(QelFaultPoint::SocketJoinMulticastGroup, &status)) return status;
    if (!usable(socket) || group == nullptr) return QEL_ERROR_INVALID;
    ip_mreq request{};
    request.imr_multiaddr.s_addr = htonl(group->ipv4.ip);
    // Without an interface address the system picks the interface. The ports of both addresses
    // play no part.
    request.imr_interface.s_addr = htonl(interfaceAddress != nullptr ? interfaceAddress->ipv4.ip : INADDR_ANY);
    if (setsockopt(socket->handle, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request) != 0) return QelErrnoStatus();
    return 0;
}

int32_t QelSocketSetMulticastTtl(QelSocket *socket, int32_t ttl) {
    if (!usable(socket) || ttl < 0 || ttl > 255) return QEL_ERROR_INVALID;
    // The IPv4 option takes a single byte, hence the range check before the cast and no use of
    // setIntOption.
    const auto value = static_cast<unsigned char>(ttl);
    if (setsockopt(socket->handle, IPPROTO_IP, IP_MULTICAST_TTL, &value, sizeof value) != 0) return QelErrnoStatus();
    // An IPv6 socket keeps a hop limit of its own for its IPv6 groups.
    int family = AF_INET;
    // Construct makes only IPv4 sockets, so the family is asked of the handle itself. A failure
    // from here on leaves the IPv4 TTL already set.
    const int32_t status = QelSocketGetFamily(socket, &family);
    if (status != 0) return status;
    const int hops = ttl;
    if (family == AF_INET6 && setsockopt(socket->handle, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof hops) != 0)
        return QelErrnoStatus();
    return 0;
}
