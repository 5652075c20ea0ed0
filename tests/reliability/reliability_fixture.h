// What the reliability tests share: the loopback address every session
// binds to, a count of the process's open descriptors, a plain UDP socket
// that stands for a remote peer, and the engine loop of the calling thread.
#pragma once

#include "support/open_descriptors.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include "qelrtp.h"

inline constexpr uint32_t kLoopback = 0x7F000001;  // 127.0.0.1


// A remote peer: a plain UDP socket on 127.0.0.1 outside the library.
class UdpPeer {
public:
    UdpPeer() {
        handle_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(kLoopback);
        bind(handle_, reinterpret_cast<sockaddr *>(&local), sizeof local);
        socklen_t size = sizeof local;
        getsockname(handle_, reinterpret_cast<sockaddr *>(&local), &size);
        port_ = ntohs(local.sin_port);
        int room = 4 << 20;
        setsockopt(handle_, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    }
    ~UdpPeer() { close(handle_); }
    UdpPeer(const UdpPeer &) = delete;
    UdpPeer &operator=(const UdpPeer &) = delete;

    uint16_t port() const { return port_; }
    int handle() const { return handle_; }

    void sendTo(uint16_t port, const void *bytes, size_t size) const {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(kLoopback);
        to.sin_port = htons(port);
        sendto(handle_, bytes, size, 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
    }

    // One waiting datagram, without waiting; its size, or -1 when none.
    int receive(std::vector<uint8_t> *bytes, uint16_t *fromPort = nullptr) const {
        bytes->resize(2048);
        sockaddr_in from{};
        socklen_t size = sizeof from;
        const ssize_t received = recvfrom(handle_, bytes->data(), bytes->size(), MSG_DONTWAIT,
                                          reinterpret_cast<sockaddr *>(&from), &size);
        if (received < 0) return -1;
        bytes->resize(static_cast<size_t>(received));
        if (fromPort != nullptr) *fromPort = ntohs(from.sin_port);
        return static_cast<int>(received);
    }

    // Drops whatever is waiting; returns how many datagrams that was.
    int drain() const {
        std::vector<uint8_t> bytes;
        int count = 0;
        while (receive(&bytes) >= 0) ++count;
        return count;
    }

private:
    int handle_ = -1;
    uint16_t port_ = 0;
};

// Runs the calling thread's engine until `done` holds or `limit` passes;
// returns whether `done` held.
inline bool runEngineUntil(const std::function<bool()> &done,
                           std::chrono::milliseconds limit = std::chrono::milliseconds(2000)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        QelSelectRunOnce(5);
    }
    return true;
}

// Runs the calling thread's engine for `period`.
inline void runEngineFor(std::chrono::milliseconds period) {
    runEngineUntil([] { return false; }, period);
}
