// The send of one datagram to an endpoint, inline, so that a packet path
// pays no call for it.
#pragma once

#include <sys/socket.h>

#include "core/endpoint.h"
#include "core/errno_status.h"
#include "core/fault.h"

inline int32_t QelSocketSendToEndpoint(QelSocket *socket, const void *bytes, int32_t count,
                                       const QelEndpoint *destination) {
    int32_t status = 0;
    if (QelFaultHit(QelFaultPoint::SocketSend, &status)) return status;
    if (count < 0) return QEL_ERROR_INVALID;
    const ssize_t sent = sendto(socket->handle, bytes, static_cast<size_t>(count), 0, &destination->any,
                                destination->length);
    return sent < 0 ? QelErrnoStatus() : 0;
}
