// The binding of an RTP session to its RTCP session: opening the pair, and
// receiving with the packet reported to the RTCP statistics. Sent packets
// are reported by rtpWrite; rtpClose closes the attached session.
#include "qelrtp_rtcp.h"
#include "qelrtp_rtp.h"
#include "rtp/rtp_session.h"

extern "C" {

RtpSessionHandle rtpOpenEx(uint16_t port, uint32_t ssrcPattern, uint32_t ssrcMask, const char *cname) {
    const int32_t size = rtpGetAllocationSize();
    void *memory = QelMemoryAlloc(static_cast<size_t>(size));
    if (memory == nullptr) return nullptr;
    RtpSession *session = rtpOpenFrom(port, ssrcPattern, ssrcMask, memory, size);
    if (session == nullptr) {
        QelMemoryFree(memory);
        return nullptr;
    }
    session->allocatedByLibrary = 1;
    if (cname == nullptr) return session;

    // RTCP goes on the next port up, taken in 16 bits: 65535 gives 0, which
    // lets the system choose, as port 0 does.
    const auto rtcpPort = static_cast<uint16_t>(port != 0 ? port + 1 : 0);
    session->rtcpSession = rtcpOpen(session->ssrc, rtcpPort, cname);
    if (session->rtcpSession == nullptr) {
        rtpClose(session);
        return nullptr;
    }
    return session;
}

int32_t rtpReadEx(RtpSessionHandle session, void *buffer, int32_t len, uint32_t arrivalTime, RtpPacketInfo *info) {
    // Counted as a reader up to the report, so that rtpClose on another
    // thread closes the RTCP session only after it.
    session->readersInside.fetch_add(1, std::memory_order_relaxed);
    const int32_t status = rtpRead(session, buffer, len, info);
    // A collision that the RTCP session reports is learnt from it, not here.
    if (status >= 0 && session->rtcpSession != nullptr)
        rtcpRTPPacketRecv(session->rtcpSession, info->ssrc, arrivalTime, info->timestamp, info->sequenceNumber);
    session->readersInside.fetch_sub(1, std::memory_order_release);
    return status;
}

RtcpSessionHandle rtpGetRTCPSession(RtpSessionHandle session) { return session->rtcpSession; }

int32_t rtpSetRTCPSession(RtpSessionHandle session, RtcpSessionHandle rtcpSession) {
    session->rtcpSession = rtcpSession;  // the one replaced stays open and is the caller's
    return 0;
}

}  // extern "C"
