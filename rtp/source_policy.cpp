// Source policies: the remote-only check, the latch with the media and
// reports that follow it, and the calls that set the policy and read the
// count of refused datagrams.
#include "rtp/source_policy.h"

#include "qelrtp_rtp.h"
#include "rtcp/rtcp_latch.h"
#include "rtp/rtp_session.h"

LatchAdmission rtpSourceAdmit(RtpSession *session, int32_t policy, const sockaddr *source, int64_t nowNs) {
    if (policy == RTP_SOURCE_REMOTE)
        return QelSameAddressAndPort(source, &session->remote.any) ? LatchAdmission::Take : LatchAdmission::Refuse;
    RtpSourceFilter &filter = session->sourceFilter;
    QelLockGet(&filter.lock);
    const LatchAdmission admission = sourceLatchAdmit(&filter.latch, source, nowNs);
    QelLockRelease(&filter.lock);
    return admission;
}

bool rtpSourceReceived(RtpSession *session, const sockaddr *source, const LatchPacket *packet, bool trial,
                       int64_t nowNs) {
    RtpSourceFilter &filter = session->sourceFilter;
    QelLockGet(&filter.lock);
    const LatchChange change = sourceLatchObserve(&filter.latch, source, packet, nowNs);
    const QelEndpoint latched = filter.latch.latched;
    QelLockRelease(&filter.lock);
    if (change == LatchChange::None) return !trial;
    session->sendsToLatch.store(1, std::memory_order_release);
    // Outside the latch's lock: the reports may have to be started.
    if (session->rtcpSession != nullptr) rtcpFollowLatch(session->rtcpSession, latched);
    return true;
}

const QelEndpoint *rtpLatchedDestination(RtpSession *session, QelEndpoint *copy) {
    RtpSourceFilter &filter = session->sourceFilter;
    QelLockGet(&filter.lock);
    // A policy set since the caller looked leaves no latch: the remote then.
    const bool latched = filter.latch.isLatched;
    *copy = latched ? filter.latch.latched : session->remote;
    QelLockRelease(&filter.lock);
    return copy;
}

extern "C" {

int32_t rtpSetSourcePolicy(RtpSessionHandle session, int32_t policy) {
    if (policy != RTP_SOURCE_ANY && policy != RTP_SOURCE_REMOTE && policy != RTP_SOURCE_LATCH)
        return QEL_ERROR_INVALID;
    RtpSourceFilter &filter = session->sourceFilter;
    QelLockGet(&filter.lock);
    sourceLatchReset(&filter.latch);
    session->sendsToLatch.store(0, std::memory_order_relaxed);
    QelLockRelease(&filter.lock);
    session->sourcePolicy.store(policy, std::memory_order_relaxed);
    if (session->rtcpSession != nullptr) rtcpStopFollowingLatch(session->rtcpSession);
    return 0;
}

uint32_t rtpGetForeignCount(RtpSessionHandle session) {
    return session->sourceFilter.foreignCount.load(std::memory_order_relaxed);
}

}  // extern "C"
