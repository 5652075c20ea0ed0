// One datagram a test socket receives within a time limit, with its source.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>
#include <vector>

// The datagram waiting on `handle` within timeoutMs, or an empty vector; the
// source goes to `from` (room for `room` bytes) when it is not null.
inline std::vector<uint8_t> receiveDatagramWithin(int handle, int timeoutMs, sockaddr *from, socklen_t room) {
    pollfd ready{handle, POLLIN, 0};
    if (poll(&ready, 1, timeoutMs) != 1) return {};
    std::vector<uint8_t> bytes(2048);
    sockaddr_storage source{};
    socklen_t size = sizeof source;
    const ssize_t got = recvfrom(handle, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr *>(&source), &size);
    if (from != nullptr) std::memcpy(from, &source, room < sizeof source ? room : sizeof source);
    bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return bytes;
}
