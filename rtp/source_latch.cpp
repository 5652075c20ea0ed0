// The latch's state machine; see source_latch.h.
#include "rtp/source_latch.h"

#include <netinet/in.h>

#include <cstring>

bool sameSource(const sockaddr_storage &a, const sockaddr_storage &b) {
    if (a.ss_family != b.ss_family) return false;
    if (a.ss_family == AF_INET) {
        const auto &a4 = reinterpret_cast<const sockaddr_in &>(a);
        const auto &b4 = reinterpret_cast<const sockaddr_in &>(b);
        return a4.sin_port == b4.sin_port && a4.sin_addr.s_addr == b4.sin_addr.s_addr;
    }
    if (a.ss_family == AF_INET6) {
        const auto &a6 = reinterpret_cast<const sockaddr_in6 &>(a);
        const auto &b6 = reinterpret_cast<const sockaddr_in6 &>(b);
        return a6.sin6_port == b6.sin6_port && a6.sin6_scope_id == b6.sin6_scope_id &&
               std::memcmp(&a6.sin6_addr, &b6.sin6_addr, sizeof a6.sin6_addr) == 0;
    }
    return false;
}

void sourceLatchReset(SourceLatch *latch) { *latch = SourceLatch{}; }

LatchAdmission sourceLatchAdmit(SourceLatch *latch, const sockaddr_storage &from, int64_t nowNs) {
    if (!latch->isLatched) return LatchAdmission::Take;
    if (sameSource(from, latch->latched)) {
        latch->latchedHeardNs = nowNs;
        return LatchAdmission::Take;
    }
    if (nowNs - latch->latchedHeardNs >= kLatchSilenceNs) return LatchAdmission::Trial;
    // While the latched source speaks, nothing from elsewhere builds a run.
    latch->candidateRun = 0;
    return LatchAdmission::Refuse;
}

LatchChange sourceLatchObserve(SourceLatch *latch, const sockaddr_storage &from, const LatchPacket *packet,
                               int64_t nowNs) {
    if (latch->isLatched && sameSource(from, latch->latched)) return LatchChange::None;
    if (packet == nullptr) {
        latch->candidateRun = 0;
        return LatchChange::None;
    }
    const bool continuesRun = latch->candidateRun > 0 && sameSource(from, latch->candidate) &&
                              packet->ssrc == latch->candidateSsrc &&
                              packet->sequenceNumber == static_cast<uint16_t>(latch->candidateSequence + 1);
    if (continuesRun) {
        ++latch->candidateRun;
    } else {
        latch->candidate = from;
        latch->candidateSsrc = packet->ssrc;
        latch->candidateRun = 1;
    }
    latch->candidateSequence = packet->sequenceNumber;
    if (latch->candidateRun < kLatchRunLength) return LatchChange::None;

    const bool wasLatched = latch->isLatched;
    latch->latched = latch->candidate;
    latch->latchedHeardNs = nowNs;
    latch->isLatched = true;
    latch->candidateRun = 0;
    return wasLatched ? LatchChange::Moved : LatchChange::Latched;
}
