// RTCP sessions: one block of memory holding the record and its participant
// table, the socket registered for reading from open to close, the report
// timer, the own SSRC and the collision state.
#include <climits>
#include <cstring>

#include "rtcp/rtcp_address.h"
#include "rtcp/rtcp_session.h"
#include "rtcp/wire_format.h"
#include "srtp/srtp_channel.h"

namespace {

constexpr int32_t kDefaultParticipants = 50;
constexpr int32_t kMaxCnameLength = 255;

// The local address of the sessions opened by port: the module's, IPv4.
auto moduleAddress(uint16_t port) {
    return [port](QelEndpoint *local) { return QelEndpointConstructIpv4(local, rtcpModule.localAddress, port); };
}

// Builds the session in `buffer` and binds its socket to the address that
// `makeLocal(QelEndpoint *)` gives (false: it cannot be had), of the family
// that address has.
template <typename MakeLocal>
RtcpSession *openInBuffer(uint32_t ssrc, const char *cname, int32_t maxParticipants, void *buffer,
                          int32_t bufferSize, MakeLocal makeLocal) {
    const int32_t size = rtcpGetAllocationSize(maxParticipants);
    if (cname == nullptr || buffer == nullptr || size < 0 || size > bufferSize) return nullptr;
    const size_t cnameLength = strnlen(cname, kMaxCnameLength + 1);
    if (cnameLength > kMaxCnameLength) return nullptr;

    std::memset(buffer, 0, static_cast<size_t>(size));
    auto *session = static_cast<RtcpSession *>(buffer);
    session->participantCount = 0;
    session->participantCapacity = maxParticipants;
    session->receiveHandler = nullptr;
    session->allocatedByLibrary = 0;
    session->participants = reinterpret_cast<RtcpParticipant *>(reinterpret_cast<uint8_t *>(session + 1) +
                                                                participantSsrcBytes(maxParticipants));
    session->ssrc = ssrc;

    QelEndpoint local{};
    if (!makeLocal(&local)) return nullptr;
    const int family = local.any.sa_family;
    QelEndpointFromIpv4(&session->remote, 0, 0, family);
    if (QelSocketConstructFamily(&session->socket, family) != 0) return nullptr;
    QelSocketRaiseBuffers(&session->socket, kQelLeastSocketBufferBytes);
    if (QelSocketSetBroadcast(&session->socket, 1) != 0 || QelSocketSetBlocking(&session->socket, 1) != 0 ||
        QelSocketBindEndpoint(&session->socket, &local) != 0) {
        QelSocketDestruct(&session->socket);
        return nullptr;
    }
    if (QelLockConstruct(&session->lock) != 0) {
        QelSocketDestruct(&session->socket);
        return nullptr;
    }
    // The item is complete before the socket is registered: from then on
    // the engine's thread may reach the session.
    buildSdesItem(kSdesCname, session->cnameItem, cname, static_cast<int32_t>(cnameLength));
    new (session->feedbackTurnStorage) std::recursive_mutex;

    // A session whose fd could not be built or registered still opens; it
    // only receives nothing.
    const bool fdBuilt = QelFdConstruct(&session->fd, &session->socket) == 0;
    QelSelectEngine *engine = nullptr;
    if (QelSelectGetThreadEngine(&engine) != 0 || engine == nullptr) engine = rtcpModuleEngine();
    session->selectEngine = engine;
    if (fdBuilt) QelSelectAdd(engine, &session->fd, kQelSelectRead, rtcpReadableCallback);
    return session;
}

// rtcpOpen's allocation around an open in the library's memory.
template <typename MakeLocal>
RtcpSession *openAllocated(uint32_t ssrc, const char *cname, MakeLocal makeLocal) {
    const int32_t size = rtcpGetAllocationSize(kDefaultParticipants);
    void *memory = QelMemoryAlloc(static_cast<size_t>(size));
    if (memory == nullptr) return nullptr;
    RtcpSession *session = openInBuffer(ssrc, cname, kDefaultParticipants, memory, size, makeLocal);
    if (session == nullptr) {
        QelMemoryFree(memory);
        return nullptr;
    }
    session->allocatedByLibrary = 1;
    return session;
}

}  // namespace

RtcpSession *rtcpOpenBound(uint32_t ssrc, const QelEndpoint &local, const char *cname) {
    return openAllocated(ssrc, cname, [&local](QelEndpoint *bound) {
        *bound = local;
        return true;
    });
}

int32_t rtcpGetAllocationSize(int32_t maxParticipants) {
    if (maxParticipants < 0) return -1;
    const int64_t size = static_cast<int64_t>(sizeof(RtcpSession)) + participantSsrcBytes(maxParticipants) +
                         static_cast<int64_t>(maxParticipants) * static_cast<int64_t>(sizeof(RtcpParticipant));
    if (size > INT32_MAX) return -1;
    return static_cast<int32_t>(size);
}

RtcpSessionHandle rtcpOpenFrom(uint32_t ssrc, uint16_t port, const char *cname, int32_t maxParticipants,
                               void *buffer, int32_t bufferSize) {
    return openInBuffer(ssrc, cname, maxParticipants, buffer, bufferSize, moduleAddress(port));
}

RtcpSessionHandle rtcpOpen(uint32_t ssrc, uint16_t port, const char *cname) {
    return openAllocated(ssrc, cname, moduleAddress(port));
}

int32_t rtcpClose(RtcpSessionHandle session) {
    if (session == nullptr) return RTP_ERROR;
    cancelReportTimer(session);
    // Neither call may hold the lock: both wait for a running callback.
    QelSelectRemove(session->selectEngine, &session->fd);
    QelFdDestruct(&session->fd);
    QelSocketDestruct(&session->socket);
    srtpChannelDestroy(session->srtp);
    feedbackTurn(session).~recursive_mutex();
    QelLockDestruct(&session->lock);
    if (session->allocatedByLibrary != 0) QelMemoryFree(session);
    return 0;
}

int32_t rtcpStop(RtcpSessionHandle session) {
    cancelReportTimer(session);
    QelLockGet(&session->lock);
    std::memset(session->participants, 0,
                static_cast<size_t>(session->participantCount) * sizeof(RtcpParticipant));
    std::memset(participantSsrcs(session), 0, static_cast<size_t>(session->participantCount) * sizeof(uint32_t));
    session->participantCount = 0;
    session->lastFound = 0;
    session->nextReportIndex = 0;
    session->collisionState = kRtcpNoCollision;
    session->byePending = 0;
    session->sentSinceReport = 0;
    session->senderInfo = RtcpSenderInfo{};
    QelLockRelease(&session->lock);
    return 0;
}

void rtcpSetRemoteAddress(RtcpSessionHandle session, uint32_t ip, uint16_t port) {
    if (ip == 0 || port == 0) {
        rtcpStop(session);
        return;
    }
    QelAddress remote{};
    if (QelAddressConstructIpv4(&remote, ip, port) == nullptr) return;
    QelEndpoint endpoint{};
    QelEndpointFromIpv4(&endpoint, ip, port, rtcpSocketFamily(session));
    rtcpStartReports(session, endpoint);
}

int32_t rtcpStartReports(RtcpSession *session, const QelEndpoint &remote) {
    QelLockGet(&session->lock);
    session->remote = remote;
    const uint32_t running = session->reportTimerRunning;
    QelLockRelease(&session->lock);
    if (running != 0) return 0;  // the running timer keeps its period and reports to the new address

    return startReportTimer(session);
}

int32_t rtcpSetGroupAddress(RtcpSessionHandle session, uint32_t groupIp) {
    QelAddress group{};
    QelAddress interfaceAddress{};
    if (QelAddressConstructIpv4(&group, groupIp, 0) == nullptr ||
        QelAddressConstructIpv4(&interfaceAddress, rtcpModule.localAddress, 0) == nullptr) {
        return QEL_ERROR_INVALID;
    }
    return QelSocketJoinMulticastGroup(&session->socket, &group, &interfaceAddress);
}

int32_t rtcpSetMulticastTtl(RtcpSessionHandle session, int32_t ttl) {
    return QelSocketSetMulticastTtl(&session->socket, ttl);
}

uint16_t rtcpGetPort(RtcpSessionHandle session) {
    QelAddress local{};
    if (QelSocketGetLocalAddress(&session->socket, &local) != 0) return 0;
    return QelAddressGetIpPort(&local);
}

uint32_t rtcpGetSSRC(RtcpSessionHandle session) {
    QelLockGet(&session->lock);
    const uint32_t ssrc = session->ssrc;
    QelLockRelease(&session->lock);
    return ssrc;
}

int32_t rtcpSetSSRC(RtcpSessionHandle session, uint32_t ssrc) {
    QelLockGet(&session->lock);
    session->ssrc = ssrc;
    // The collision is over for the host; a BYE still due for the old SSRC
    // goes with the next report all the same.
    session->collisionState = kRtcpNoCollision;
    QelLockRelease(&session->lock);
    return 0;
}

void noteSsrcCollision(RtcpSession *session) {
    session->collisionState = kRtcpByeDue;
    session->byePending = 1;
    session->byeSsrc = session->ssrc;
}

int32_t rtcpCheckSSRCCollision(RtcpSessionHandle session) {
    QelLockGet(&session->lock);
    const int32_t pending = session->collisionState != kRtcpNoCollision ? 1 : 0;
    QelLockRelease(&session->lock);
    return pending;
}

int32_t rtcpSetRTCPRecvEventHandler(RtcpSessionHandle session, RtcpReceiveHandler handler, void *context) {
    QelLockGet(&session->lock);
    session->receiveHandler = handler;
    session->receiveContext = context;
    const uint32_t replaced = rtcpNoteHandlerReplaced(session);
    QelLockRelease(&session->lock);
    // A reception callback that may have read the old pair is waited for
    // (without the lock, which it takes); every later one reads the new
    // pair, so the caller may free the old context once this returns. So is
    // a run on the thread of an RTP reader that took RTCP on the RTP port.
    QelSelectWaitForCallback(session->selectEngine, &session->fd);
    rtcpWaitForMuxedHandlerRuns(session, replaced);
    return 0;
}
