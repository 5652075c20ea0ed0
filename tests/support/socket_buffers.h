// The buffer sizes of a socket as the system reports them, and the sizes a
// session's socket is expected to have.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

// SO_SNDBUF or SO_RCVBUF of `handle` as getsockopt reports it (twice what
// was asked for: the system counts its bookkeeping in); -1 when unreadable.
inline int socketBufferSize(int handle, int name) {
    int value = -1;
    socklen_t size = sizeof value;
    if (getsockopt(handle, SOL_SOCKET, name, &value, &size) != 0) return -1;
    return value;
}

// What the system gives a fresh UDP socket.
inline int systemBufferSize(int name) {
    const int handle = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int value = socketBufferSize(handle, name);
    close(handle);
    return value;
}

// A fresh session keeps the system's size, or gets what asking for 8192
// bytes gives where the system's is smaller.
inline int sessionBufferSize(int name) { return std::max(systemBufferSize(name), 2 * 8192); }
