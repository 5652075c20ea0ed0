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
// address left as the system gave it in `source`, which has `sourceRoom`
// bytes: a sockaddr_in6 holds the source of either family.
inline int32_t QelSocketReceiveDatagram(QelSocket *socket, void *buffer, int32_t capacity, int32_t *received,
                                        sockaddr *source, socklen_t sourceRoom) {
    int32_t status = 0;
    if (QelFaultHit(QelFaultPoint::SocketReceive, &status)) return status;
    if (capacity < 0 || received == nullptr) return QEL_ERROR_INVALID;
    // With MSG_TRUNC the system still stores at most `capacity` bytes but
    // reports the datagram's real size, so a caller can tell a cut datagram.
    const ssize_t size =
        recvfrom(socket->handle, buffer, static_cast<size_t>(capacity), MSG_TRUNC, source, &sourceRoom);
    if (size < 0) return QelErrnoStatus();
    *received = static_cast<int32_t>(size);
    return 0;
}
