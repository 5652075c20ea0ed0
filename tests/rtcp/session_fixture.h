// Shared fixtures of the RTCP session tests: the module started around each
// test, sessions opened on loopback, and a look at a session's state under
// its lock.
#pragma once

#include "support/open_descriptors.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "core/fault.h"
#include "qelrtp_rtcp.h"
#include "qelrtp_rtp.h"
#include "rtcp/rtcp_session.h"

inline constexpr uint32_t kLoopback = 0x7F000001;
inline constexpr uint32_t kOwnSsrc = 0x11111111;

// Runs `read` on the session with its lock held, so that the test sees the
// state as the engine's thread would.
template <typename Read>
auto underLock(RtcpSession *session, Read read) {
    QelLockGet(&session->lock);
    auto result = read(*session);
    QelLockRelease(&session->lock);
    return result;
}

// The bytes of the session record as they stand under its lock, to read
// fields from (the copy's lock is no lock).
class SessionSnapshot {
public:
    explicit SessionSnapshot(RtcpSession *session) {
        QelLockGet(&session->lock);
        std::memcpy(bytes_, static_cast<const void *>(session), sizeof(RtcpSession));
        QelLockRelease(&session->lock);
    }
    const RtcpSession *operator->() const { return reinterpret_cast<const RtcpSession *>(bytes_); }

private:
    alignas(RtcpSession) unsigned char bytes_[sizeof(RtcpSession)];
};

// Retires a source as a BYE does: invalid set, SSRC 0.
inline void retireSource(RtcpSession *session, uint32_t ssrc) {
    QelLockGet(&session->lock);
    RtcpParticipant *entry = findParticipant(session, ssrc);
    if (entry != nullptr) retireParticipant(session, entry);
    QelLockRelease(&session->lock);
    ASSERT_NE(entry, nullptr);
}

// The module started for one test, and stopped after it.
class RtcpModuleTest : public ::testing::Test {
protected:
    void SetUp() override {
        QelFaultReset();
        rtcpSetReportPeriod(5'000'000'000ULL);
        ASSERT_EQ(rtcpInit(), 0);
    }
    void TearDown() override {
        QelFaultReset();
        rtcpEnd();
    }
};

// One session on a port the system chooses, closed after the test.
class RtcpSessionTest : public RtcpModuleTest {
protected:
    void SetUp() override {
        RtcpModuleTest::SetUp();
        session = rtcpOpen(kOwnSsrc, 0, "me@example.net");
        ASSERT_NE(session, nullptr);
    }
    void TearDown() override {
        if (session != nullptr) rtcpClose(session);
        RtcpModuleTest::TearDown();
    }

    RtcpSession *session = nullptr;
};

// Caller memory for rtcpOpenFrom, aligned for the record.
inline std::vector<uint64_t> sessionMemory(int32_t maxParticipants) {
    const int32_t bytes = rtcpGetAllocationSize(maxParticipants);
    return std::vector<uint64_t>(static_cast<size_t>(bytes) / sizeof(uint64_t) + 1);
}

// Sends one datagram from a throwaway socket to 127.0.0.1:port.
inline void sendDatagramTo(uint16_t port, const void *bytes, size_t count) {
    const int handle = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(handle, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(kLoopback);
    EXPECT_EQ(sendto(handle, bytes, count, 0, reinterpret_cast<const sockaddr *>(&to), sizeof(to)),
              static_cast<ssize_t>(count));
    close(handle);
}

// A plain UDP socket on 127.0.0.1 that stands for the peer receiving reports.
class PeerSocket {
public:
    PeerSocket() {
        handle_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(kLoopback);
        bind(handle_, reinterpret_cast<const sockaddr *>(&local), sizeof(local));
        socklen_t length = sizeof(local);
        getsockname(handle_, reinterpret_cast<sockaddr *>(&local), &length);
        port_ = ntohs(local.sin_port);
    }
    ~PeerSocket() { close(handle_); }
    PeerSocket(const PeerSocket &) = delete;
    PeerSocket &operator=(const PeerSocket &) = delete;

    uint16_t port() const { return port_; }

    // One datagram, if one arrives within timeoutMs.
    bool receive(std::vector<uint8_t> *datagram, int timeoutMs) {
        pollfd wait{handle_, POLLIN, 0};
        if (poll(&wait, 1, timeoutMs) != 1) return false;
        datagram->resize(2048);
        const ssize_t got = recv(handle_, datagram->data(), datagram->size(), 0);
        if (got < 0) return false;
        datagram->resize(static_cast<size_t>(got));
        return true;
    }

    // Datagrams waiting now, each taken off the socket.
    int drain() {
        int count = 0;
        uint8_t buffer[1500];
        while (recv(handle_, buffer, sizeof(buffer), MSG_DONTWAIT) >= 0) ++count;
        return count;
    }

private:
    int handle_ = -1;
    uint16_t port_ = 0;
};

// An RTP session with its RTCP session attached, sending to a peer socket,
// on the RTP module started for the test; closed after it.
class AttachedRtcpTest : public RtcpModuleTest {
protected:
    void SetUp() override {
        RtcpModuleTest::SetUp();
        ASSERT_EQ(rtpInitEx(kLoopback), 0);
        rtp = rtpOpenEx(0, 0, 0, "me@127.0.0.1");
        ASSERT_NE(rtp, nullptr);
        rtcp = rtpGetRTCPSession(rtp);
        rtpSetRemoteAddress(rtp, kLoopback, peer.port());
    }
    void TearDown() override {
        if (rtp != nullptr) rtpClose(rtp);
        rtpEnd();
        RtcpModuleTest::TearDown();
    }

    PeerSocket peer;
    RtpSessionHandle rtp = nullptr;
    RtcpSessionHandle rtcp = nullptr;
};
