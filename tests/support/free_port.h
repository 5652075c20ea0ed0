// Whether a UDP port on 127.0.0.1 can be bound, so that a test can show that
// a closed session let go of its port.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

// True when a socket can be bound to `port` on `ip` (127.0.0.1 unless
// given) right now.
inline bool portFree(uint16_t port, uint32_t ip = 0x7F000001) {
    const int handle = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (handle < 0) return false;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(ip);
    local.sin_port = htons(port);
    const bool free = bind(handle, reinterpret_cast<sockaddr *>(&local), sizeof local) == 0;
    close(handle);
    return free;
}
