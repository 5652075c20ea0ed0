// Shared fixtures of the address tests: both modules started with quick
// reports, addresses of either family built from text, plain peer sockets
// of either family, and bounded waits on the engine and on a session.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/fault.h"
#include "support/datagram_receive.h"
#include "qelrtp.h"
#include "rtcp/rtcp_session.h"
#include "rtp/rtp_session.h"

// An address of either family from its text and a port.
inline sockaddr_storage socketAddress(const char *text, uint16_t port) {
    sockaddr_storage storage{};
    auto *ipv4 = reinterpret_cast<sockaddr_in *>(&storage);
    auto *ipv6 = reinterpret_cast<sockaddr_in6 *>(&storage);
    if (inet_pton(AF_INET, text, &ipv4->sin_addr) == 1) {
        ipv4->sin_family = AF_INET;
        ipv4->sin_port = htons(port);
    } else if (inet_pton(AF_INET6, text, &ipv6->sin6_addr) == 1) {
        ipv6->sin6_family = AF_INET6;
        ipv6->sin6_port = htons(port);
    } else {
        ADD_FAILURE() << "not an address: " << text;
    }
    return storage;
}

inline const sockaddr *asSockaddr(const sockaddr_storage &storage) {
    return reinterpret_cast<const sockaddr *>(&storage);
}

// "address port" of an AF_INET or AF_INET6 address, for comparisons that
// read well when they fail.
inline std::string addressText(const sockaddr_storage &storage) {
    char text[INET6_ADDRSTRLEN] = {};
    if (storage.ss_family == AF_INET) {
        const auto *ipv4 = reinterpret_cast<const sockaddr_in *>(&storage);
        inet_ntop(AF_INET, &ipv4->sin_addr, text, sizeof text);
        return std::string(text) + " " + std::to_string(ntohs(ipv4->sin_port));
    }
    if (storage.ss_family == AF_INET6) {
        const auto *ipv6 = reinterpret_cast<const sockaddr_in6 *>(&storage);
        inet_ntop(AF_INET6, &ipv6->sin6_addr, text, sizeof text);
        return "[" + std::string(text) + "] " + std::to_string(ntohs(ipv6->sin6_port));
    }
    return "family " + std::to_string(storage.ss_family);
}

inline uint16_t portOf(const sockaddr_storage &storage) {
    if (storage.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in *>(&storage)->sin_port);
    if (storage.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6 *>(&storage)->sin6_port);
    return 0;
}

inline sockaddr_storage localOf(RtpSessionHandle session) {
    sockaddr_storage local{};
    EXPECT_EQ(rtpGetLocal(session, &local), 0);
    return local;
}

inline sockaddr_storage localOf(RtcpSessionHandle session) {
    sockaddr_storage local{};
    EXPECT_EQ(rtcpGetLocal(session, &local), 0);
    return local;
}

// A plain UDP socket of either family bound to `text` on a port of the
// system's choice.
class Peer {
public:
    explicit Peer(const char *text) {
        sockaddr_storage local = socketAddress(text, 0);
        handle_ = ::socket(local.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        socklen_t size = local.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
        if (handle_ < 0 || bind(handle_, asSockaddr(local), size) != 0) {
            ADD_FAILURE() << "peer socket on " << text << ": " << std::strerror(errno);
            return;
        }
        size = sizeof local_;
        getsockname(handle_, reinterpret_cast<sockaddr *>(&local_), &size);
    }
    ~Peer() {
        if (handle_ >= 0) close(handle_);
    }
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;

    int handle() const { return handle_; }
    const sockaddr_storage &local() const { return local_; }
    uint16_t port() const { return portOf(local_); }

    void sendTo(const std::vector<uint8_t> &bytes, const sockaddr_storage &to) const {
        const socklen_t size = to.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
        ASSERT_EQ(sendto(handle_, bytes.data(), bytes.size(), 0, asSockaddr(to), size),
                  static_cast<ssize_t>(bytes.size()))
            << std::strerror(errno);
    }

    // One datagram waiting within timeoutMs, or an empty vector; *from gets its source.
    std::vector<uint8_t> receive(int timeoutMs = 2000, sockaddr_storage *from = nullptr) const {
        return receiveDatagramWithin(handle_, timeoutMs, reinterpret_cast<sockaddr *>(from), sizeof *from);
    }

private:
    int handle_ = -1;
    sockaddr_storage local_{};
};

// A 12-byte RTP header in network order with `payload` bytes of 0x5A behind it.
inline std::vector<uint8_t> rtpPacketBytes(uint16_t sequence, uint32_t ssrc, size_t payload = 20) {
    std::vector<uint8_t> packet(12 + payload, 0x5A);
    packet[0] = 0x80;
    packet[1] = 0;
    packet[2] = static_cast<uint8_t>(sequence >> 8);
    packet[3] = static_cast<uint8_t>(sequence);
    for (int i = 0; i < 4; ++i) packet[8 + i] = static_cast<uint8_t>(ssrc >> (24 - 8 * i));
    return packet;
}

// Writes 20 bytes of media.
inline int32_t write20(RtpSessionHandle session, uint32_t timestamp) {
    uint8_t packet[32] = {};
    RtpPacketInfo info{};
    info.dataOffset = 12;
    info.timestamp = timestamp;
    return rtpWrite(session, packet, sizeof packet, &info);
}

// True once a datagram waits on the session's socket, within timeoutMs.
inline bool readable(RtpSessionHandle session, int timeoutMs = 2000) {
    pollfd ready{session->socket.handle, POLLIN, 0};
    return poll(&ready, 1, timeoutMs) == 1;
}

// rtpReadFrom once a datagram is waiting, so that a lost packet fails the
// test instead of hanging it.
inline constexpr int32_t kNothingArrived = 12345;
inline int32_t readFromWithin(RtpSessionHandle session, RtpPacketInfo *info, sockaddr_storage *from,
                              int timeoutMs = 2000) {
    if (!readable(session, timeoutMs)) return kNothingArrived;
    uint8_t buffer[2048];
    return rtpReadFrom(session, buffer, sizeof buffer, 0, info, from);
}

// Runs this thread's engine until `done()` holds, for at most `limit`.
template <typename Done>
bool runEngineUntil(Done done, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        QelSelectRunOnce(10);
    }
    return true;
}

// Both modules started on this thread, with reports every 20 ms, so that a
// test sees reports in a few engine rounds.
class AddressTest : public ::testing::Test {
protected:
    void SetUp() override {
        QelFaultReset();
        rtcpSetReportPeriod(20'000'000ULL);
        ASSERT_EQ(rtpInit(), 0);
        ASSERT_EQ(rtcpInit(), 0);
    }
    void TearDown() override {
        QelFaultReset();
        rtcpEnd();
        rtpEnd();
        rtcpSetReportPeriod(5'000'000'000ULL);
    }
};
