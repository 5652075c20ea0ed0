// The latch's state machine; see source_latch.h.
#include "rtp/source_latch.h"

#include <cstring>

namespace {

// The length is set first because the copy below takes its byte count from it.
void keep(QelEndpoint *endpoint, const sockaddr *address) {
    endpoint->length = QelEndpointLengthOf(address->sa_family);
    std::memcpy(&endpoint->any, address, endpoint->length);
}

}  // namespace

void sourceLatchReset(SourceLatch *latch) { *latch = SourceLatch{}; }

LatchAdmission sourceLatchAdmit(SourceLatch *latch, const sockaddr *from, int64_t nowNs) {
    if (!latch->isLatched) return LatchAdmission::Take;
    if (QelSameAddressAndPort(from, &latch->latched.any)) {
        latch->latchedHeardNs = nowNs;
        return LatchAdmission::FromLatched;
    }
    // Heard last at 5 s, the latched source still shuts others out at 6.9 s; from exactly 7 s they
    // go on trial. A trial leaves latchedHeardNs alone, so the next datagram of the run is
    // admitted too.
    if (nowNs - latch->latchedHeardNs >= kLatchSilenceNs) return LatchAdmission::Trial;
    // While the latched source speaks, nothing from elsewhere builds a run.
    latch->candidateRun = 0;
    return LatchAdmission::Refuse;
}

LatchChange sourceLatchObserve(SourceLatch *latch, const sockaddr *from, const LatchPacket *packet,
                               int64_t nowNs) {
    if (latch->isLatched && QelSameAddressAndPort(from, &latch->latched.any)) return LatchChange::None;
    // An invalid datagram breaks the run whoever sent it.
    if (packet == nullptr) {
        latch->candidateRun = 0;
        return LatchChange::None;
    }
    // The cast lets a run cross the wrap: after 65535 the sum is 65536 as an int, which no 16-bit
    // number equals.
    const bool continuesRun = latch->candidateRun > 0 && QelSameAddressAndPort(from, &latch->candidate.any) &&
                              packet->ssrc == latch->candidateSsrc &&
                              packet->sequenceNumber == static_cast<uint16_t>(latch->candidateSequence + 1);
    if (continuesRun) {
        ++latch->candidateRun;
    } else {
        // The packet that breaks a run starts the next: 10, 11, 13, 14, 15 latches at 15.
        keep(&latch->candidate, from);
        latch->candidateSsrc = packet->ssrc;
        latch->candidateRun = 1;
    }
    latch->candidateSequence = packet->sequenceNumber;
    if (latch->candidateRun < kLatchRunLength) return LatchChange::None;

    // Read before the flag is set below, to tell a move from a first latch.
    const bool wasLatched = latch->isLatched;
    latch->latched = latch->candidate;
    latch->latchedHeardNs = nowNs;
    latch->isLatched = true;
    latch->candidateRun = 0;
    return wasLatched ? LatchChange::Moved : LatchChange::Latched;
}
