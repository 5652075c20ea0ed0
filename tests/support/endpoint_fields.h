// The host-order IPv4 address and port of a session's IPv4 endpoint, as the
// tests compare them.
#pragma once

#include <arpa/inet.h>

#include <cstdint>

#include "core/endpoint.h"

inline uint32_t ipv4Of(const QelEndpoint &endpoint) { return ntohl(endpoint.ipv4.sin_addr.s_addr); }
inline uint16_t portOf(const QelEndpoint &endpoint) { return QelSockaddrPort(&endpoint.any); }
