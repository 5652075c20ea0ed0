// The receive of one datagram, inline, so that a packet path pays neither a
// call nor a second copy of the sender's address for it.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

#include "core/errno_status.h"
#include "core/fault.h"
#include "core/qel_core.h"

// What QelSocketReceiveBuffer does (injectable as it is), with the sender's
// address left as the system gave it.
inline int32_t QelSocketReceiveDatagram(QelSocket *socket, void *buffer, int32_t capacity, int32_t *received,
                                        sockaddr_in *source) {
    int32_t status = 0;
    if (QelFaultHit(QelFaultPoint::SocketReceive, &status)) return status;
    if (capacity < 0 || received == nullptr) return QEL_ERROR_INVALID;
    socklen_t sourceSize = sizeof *source;
    // With MSG_TRUNC the system still stores at most `capacity` bytes but
    // reports the datagram's real size, so a caller can tell a cut datagram.
    const ssize_t size = recvfrom(socket->handle, buffer, static_cast<size_t>(capacity), MSG_TRUNC,
                                  reinterpret_cast<sockaddr *>(source), &sourceSize);
    if (size < 0) return QelErrnoStatus();
    *received = static_cast<int32_t>(size);
    return 0;
}

// Receives one datagram as QelSocketReceiveBuffer does, but gives only the
// sender's IPv4 address (host order; 0 when the receive fails), which is all
// a packet path looks at.
inline int32_t QelSocketReceiveFromIpv4(QelSocket *socket, void *buffer, int32_t capacity, int32_t *received,
                                        uint32_t *sourceIp) {
    sockaddr_in source{};
    const int32_t status = QelSocketReceiveDatagram(socket, buffer, capacity, received, &source);
    *sourceIp = ntohl(source.sin_addr.s_addr);
    return status;
}
