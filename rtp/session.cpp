// RTP sessions: one bound UDP socket per media stream with its SSRC,
// sequence counter and remote address; opening in library or caller memory,
// closing with the wake-up of every reader inside, and the socket's options.
#include <chrono>
#include <cstdint>
#include <new>
#include <thread>

#include "qelrtp_rtcp.h"
#include "qelrtp_rtp.h"
#include "rtp/rtp_session.h"
#include "srtp/srtp_channel.h"

namespace {

constexpr int32_t kKeepBufferSize = -1;

constexpr int kSpinRounds = 100;  // yields before the wait sleeps between looks

bool handlerInstalled(const RtpSession *session) {
    return session->event.handler.load(std::memory_order_relaxed) != nullptr;
}

// From now on a reader entering returns RTP_ERROR_CLOSED, and so does one
// inside once it leaves.
void markClosing(RtpSession *session) { session->readers.fetch_or(kRtpClosing); }

// Ends every receive blocked on the socket and waits, however long it takes,
// until no reader is inside. The shut-down receive side stays shut, so a
// reader that is inside but not yet in its receive returns at once too: one
// shutdown wakes them all.
void waitForReaders(RtpSession *session) {
    QelSocketShutdownReceive(&session->socket);
    for (int round = 0; (session->readers.load(std::memory_order_acquire) & ~kRtpClosing) != 0; ++round) {
        if (round < kSpinRounds) {
            std::this_thread::yield();
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
}

// The wake-up of an IPv6 session goes to its bound address, or to ::1 when
// it is bound to ::.
int32_t resumeIpv6(RtpSession *session, uint8_t wakeUp) {
    sockaddr_storage bound{};
    const int32_t status = QelSocketGetLocalEndpoint(&session->socket, &bound);
    if (status != 0) return status;
    auto *ipv6 = reinterpret_cast<sockaddr_in6 *>(&bound);
    if (IN6_IS_ADDR_UNSPECIFIED(&ipv6->sin6_addr)) ipv6->sin6_addr = in6addr_loopback;
    QelEndpoint self{};
    self.ipv6 = *ipv6;
    self.length = sizeof self.ipv6;
    QelSocketSendToEndpoint(&session->socket, &wakeUp, 1, &self);  // a lost wake-up is not reported
    return 0;
}

}  // namespace

RtpSession *rtpOpenBound(void *buffer, int family, const QelEndpoint &local, uint32_t ssrcPattern,
                         uint32_t ssrcMask) {
    auto *session = new (buffer) RtpSession{};  // every field zero
    session->sequenceNumber = static_cast<uint16_t>(QelRandomGeneratorGetValue(&rtpModule.randomGenerator));
    session->allocatedByLibrary = 0;
    session->ssrcPattern = ssrcPattern;
    session->ssrcMask = ssrcMask;
    QelEndpointFromIpv4(&session->remote, 0, 0, family);

    if (QelSocketConstructFamily(&session->socket, family) != 0) return nullptr;
    QelSocketRaiseBuffers(&session->socket, kQelLeastSocketBufferBytes);  // a failure is harmless
    if (QelSocketSetBroadcast(&session->socket, 1) != 0 || QelSocketSetBlocking(&session->socket, 1) != 0 ||
        QelSocketBindEndpoint(&session->socket, &local) != 0) {
        QelSocketDestruct(&session->socket);
        return nullptr;
    }
    rtpRegenSSRC(session);
    return session;
}

RtpSession *rtpOpenAllocated(int family, const QelEndpoint &local, uint32_t ssrcPattern, uint32_t ssrcMask) {
    const auto size = static_cast<size_t>(sizeof(RtpSession));
    void *memory = QelMemoryAlloc(size);
    if (memory == nullptr) return nullptr;
    RtpSession *session = rtpOpenBound(memory, family, local, ssrcPattern, ssrcMask);
    if (session == nullptr) {
        QelMemoryFree(memory);
        return nullptr;
    }
    session->allocatedByLibrary = 1;
    return session;
}

bool rtpModuleLocal(uint16_t port, QelEndpoint *local) {
    return QelEndpointConstructIpv4(local, rtpModule.localAddress, port);
}

extern "C" {

int32_t rtpGetAllocationSize(void) { return static_cast<int32_t>(sizeof(RtpSession)); }

RtpSessionHandle rtpOpenFrom(uint16_t port, uint32_t ssrcPattern, uint32_t ssrcMask, void *buffer,
                             int32_t bufferSize) {
    if (bufferSize < rtpGetAllocationSize()) return nullptr;
    // The record holds pointers and atomics; memory that cannot hold them
    // is refused as too small memory is, untouched.
    if (reinterpret_cast<uintptr_t>(buffer) % alignof(RtpSession) != 0) return nullptr;
    QelEndpoint local{};
    if (!rtpModuleLocal(port, &local)) return nullptr;
    return rtpOpenBound(buffer, AF_INET, local, ssrcPattern, ssrcMask);
}

RtpSessionHandle rtpOpen(uint16_t port, uint32_t ssrcPattern, uint32_t ssrcMask) {
    return rtpOpenEx(port, ssrcPattern, ssrcMask, nullptr);
}

int32_t rtpClose(RtpSessionHandle session) {
    if (session == nullptr) return 0;
    if (handlerInstalled(session)) {
        // Once removed, the readable callback is not running (unless this is
        // it) and never runs again. The mark comes after: a running handler
        // reads on to the empty socket as always, instead of spinning on
        // RTP_ERROR_CLOSED while the removal waits for it.
        QelSelectRemove(session->selectEngine, &session->fd);
        QelFdDestruct(&session->fd);
        markClosing(session);
    } else {
        // The mark comes first, so that the reader the wake-up ends learns
        // of the close.
        markClosing(session);
        rtpResume(session);
    }
    // Readers go before the RTCP session: one inside rtpReadEx may still
    // report to it.
    waitForReaders(session);
    if (session->rtcpSession != nullptr) rtcpClose(session->rtcpSession);
    srtpChannelDestroy(session->srtp);
    QelSocketDestruct(&session->socket);
    if (session->allocatedByLibrary != 0) QelMemoryFree(session);
    return 0;
}

uint32_t rtpGetSSRC(RtpSessionHandle session) { return session->ssrc; }

uint32_t rtpRegenSSRC(RtpSessionHandle session) {
    const uint32_t random = QelRandomGeneratorGetValue(&rtpModule.randomGenerator);
    const auto time = static_cast<uint32_t>(QelTimestampGet() >> 16);
    // The mask clears bits, then the pattern sets bits, also outside the mask.
    session->ssrc = ((random * time) & ~session->ssrcMask) | session->ssrcPattern;
    return session->ssrc;
}

void rtpSetRemoteAddress(RtpSessionHandle session, uint32_t ip, uint16_t port) {
    if (session == nullptr) return;
    QelEndpointFromIpv4(&session->remote, ip, port, rtpSocketFamily(session));
    rtpMuxFollowRemote(session);
}

int32_t rtpSetGroupAddress(RtpSessionHandle session, uint32_t groupIp) {
    QelAddress group{};
    QelAddress interfaceAddress{};
    QelAddressConstructIpv4(&group, groupIp, 0);
    QelAddressConstructIpv4(&interfaceAddress, rtpModule.localAddress, 0);
    return QelSocketJoinMulticastGroup(&session->socket, &group, &interfaceAddress);
}

int32_t rtpSetMulticastTtl(RtpSessionHandle session, int32_t ttl) {
    return QelSocketSetMulticastTtl(&session->socket, ttl);
}

uint16_t rtpGetPort(RtpSessionHandle session) {
    QelAddress local{};
    if (QelSocketGetLocalAddress(&session->socket, &local) != 0) return 0;
    return QelAddressGetIpPort(&local);
}

int32_t rtpResume(RtpSessionHandle session) {
    static const uint8_t wakeUp = 0;
    if (rtpSocketFamily(session) == AF_INET6) return resumeIpv6(session, wakeUp);
    QelAddress self{};
    const int32_t status = QelSocketGetLocalAddress(&session->socket, &self);
    if (status != 0) return status;
    QelAddressIpv4 *ipv4 = QelAddressGetIpv4(&self);
    if (QelAddressIpv4GetIp(ipv4) == 0)
        QelAddressIpv4SetIp(ipv4, rtpModule.localAddress != 0 ? rtpModule.localAddress : rtpModule.localIpTable.ip[0]);
    QelSocketSendBuffer(&session->socket, &wakeUp, 1, &self);  // a lost wake-up is not reported
    return 0;
}

int32_t rtpUseSequenceNumber(RtpSessionHandle session) {
    session->useSequenceNumber = 1;
    return 0;
}

int32_t rtpSetReceiveBufferSize(RtpSessionHandle session, int32_t size) {
    return QelSocketSetBuffers(&session->socket, kKeepBufferSize, size);
}

int32_t rtpSetTransmitBufferSize(RtpSessionHandle session, int32_t size) {
    return QelSocketSetBuffers(&session->socket, size, kKeepBufferSize);
}

int32_t rtpSetTrasmitBufferSize(RtpSessionHandle session, int32_t size) {
    return rtpSetTransmitBufferSize(session, size);
}

int32_t rtpGetAvailableBytes(RtpSessionHandle session) {
    int32_t bytes = 0;
    const int32_t status = QelSocketGetBytesAvailable(&session->socket, &bytes);
    return status != 0 ? status : bytes;
}

}  // extern "C"
