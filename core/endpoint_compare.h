// Whether two addresses in one socket's form (as it gives sources and keeps
// its remote) name the same host and port. A dual-stack socket gives its
// IPv4 peers IPv4-mapped and keeps an IPv4 remote so, so one form is enough.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

inline bool QelSameAddressAndPort(const sockaddr *a, const sockaddr *b) {
    if (a->sa_family != b->sa_family) return false;
    if (a->sa_family == AF_INET) {
        const auto *a4 = reinterpret_cast<const sockaddr_in *>(a);
        const auto *b4 = reinterpret_cast<const sockaddr_in *>(b);
        return a4->sin_port == b4->sin_port && a4->sin_addr.s_addr == b4->sin_addr.s_addr;
    }
    if (a->sa_family != AF_INET6) return false;
    const auto *a6 = reinterpret_cast<const sockaddr_in6 *>(a);
    const auto *b6 = reinterpret_cast<const sockaddr_in6 *>(b);
    return a6->sin6_port == b6->sin6_port && std::memcmp(&a6->sin6_addr, &b6->sin6_addr, sizeof a6->sin6_addr) == 0;
}
