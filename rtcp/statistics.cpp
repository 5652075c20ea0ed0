// Reception statistics of each source's RTP stream (sequence tracking and
// interarrival jitter after RFC 3550 A.1 and A.8), the report-block fields
// computed from them (A.3), and the accounting of RTP packets sent and
// received.
#include "rtcp/rtcp_session.h"

namespace {

constexpr uint32_t kMaxDropout = 3000;
constexpr uint32_t kMaxMisorder = 100;
constexpr uint32_t kSequenceModulo = 65536;
constexpr uint32_t kNoJumpPending = kSequenceModulo + 1;

}  // namespace

void initSequence(SequenceStats *stats, uint16_t sequenceNumber) {
    stats->baseSeq = sequenceNumber;
    stats->maxSeq = sequenceNumber;
    stats->badSeq = kNoJumpPending;
    stats->cycles = 0;
    stats->received = 0;
    stats->receivedPrior = 0;
    stats->expectedPrior = 0;
}

void updateSequence(SequenceStats *stats, uint16_t sequenceNumber, uint32_t arrivalTime, uint32_t timestamp) {
    const uint32_t s = sequenceNumber;
    if (stats->probation != 0) {
        // Plain integers: 65535 is not followed by 0 while on probation.
        if (s == static_cast<uint32_t>(stats->maxSeq) + 1) {
            --stats->probation;
            stats->maxSeq = sequenceNumber;
            if (stats->probation == 0) {
                initSequence(stats, sequenceNumber);
                ++stats->received;
                // The first counted packet gives the jitter its reference: the
                // next packet's transit is compared with this one's, not with 0,
                // which would put the offset between the sender's timestamps
                // and our arrival clock into the estimate.
                stats->transit = static_cast<int32_t>(timestamp - arrivalTime);
            }
        } else {
            stats->probation = 1;
            stats->maxSeq = sequenceNumber;
        }
        return;
    }

    const uint32_t udelta = static_cast<uint16_t>(sequenceNumber - stats->maxSeq);
    if (udelta < kMaxDropout) {
        if (sequenceNumber < stats->maxSeq) stats->cycles += kSequenceModulo;
        stats->maxSeq = sequenceNumber;
    } else if (udelta <= kSequenceModulo - kMaxMisorder) {
        if (s != stats->badSeq) {
            stats->badSeq = (s + 1) % kSequenceModulo;
            return;
        }
        // The second packet in sequence after a large jump: the sender restarted.
        initSequence(stats, sequenceNumber);
    }
    // Otherwise a late or duplicated packet: counted, the sequence state kept.

    const int32_t transit = static_cast<int32_t>(timestamp - arrivalTime);
    const int32_t difference = static_cast<int32_t>(static_cast<uint32_t>(transit) -
                                                    static_cast<uint32_t>(stats->transit));
    stats->transit = transit;
    const uint32_t magnitude =
        difference < 0 ? 0U - static_cast<uint32_t>(difference) : static_cast<uint32_t>(difference);
    stats->jitter = stats->jitter + magnitude - ((stats->jitter + 8) >> 4);
    ++stats->received;
}

uint32_t computeExtendedMaxSeq(const SequenceStats *stats) { return stats->cycles + stats->maxSeq; }

uint32_t computeJitterField(const SequenceStats *stats) { return stats->jitter >> 4; }

uint32_t computeLossFields(SequenceStats *stats) {
    const uint32_t expected = computeExtendedMaxSeq(stats) - stats->baseSeq + 1;
    const uint32_t lost = expected - stats->received;  // below zero when duplicates were counted

    const int32_t expectedInterval = static_cast<int32_t>(expected - static_cast<uint32_t>(stats->expectedPrior));
    stats->expectedPrior = static_cast<int32_t>(expected);
    const int32_t receivedInterval =
        static_cast<int32_t>(stats->received - static_cast<uint32_t>(stats->receivedPrior));
    stats->receivedPrior = static_cast<int32_t>(stats->received);
    const int32_t lostInterval = static_cast<int32_t>(static_cast<uint32_t>(expectedInterval) -
                                                      static_cast<uint32_t>(receivedInterval));

    uint32_t fraction = 0;
    if (expectedInterval != 0 && lostInterval > 0) {
        const int64_t scaled = static_cast<int64_t>(lostInterval) * 256 / expectedInterval;
        fraction = static_cast<uint32_t>(scaled) & 0xFFU;
    }
    return (fraction << 24) | (lost & 0xFFFFFFU);
}

namespace {

// The source's entry: first the one the last packet went to, since a session
// mostly hears one stream (its SSRC is read from the entry, whose line the
// accounting reads anyway), then the SSRC array; created when missing.
RtcpParticipant *accountedEntry(RtcpSession *session, uint32_t ssrc) {
    const int32_t last = session->lastFound;
    // SSRC 0 is left to the full look-up, which finds the first departed entry.
    if (ssrc != 0 && last < session->participantCount && session->participants[last].ssrc == ssrc)
        return &session->participants[last];
    RtcpParticipant *entry = findParticipant(session, ssrc);
    if (entry == nullptr) entry = addParticipant(session, ssrc);
    if (entry != nullptr) session->lastFound = static_cast<int32_t>(entry - session->participants);
    return entry;
}

}  // namespace

int32_t rtcpRTPPacketRecv(RtcpSessionHandle session, uint32_t ssrc, uint32_t arrivalTime, uint32_t timestamp,
                          uint16_t sequenceNumber) {
    QelLockGet(&session->lock);
    if (ssrc == session->ssrc) {
        noteSsrcCollision(session);
        QelLockRelease(&session->lock);
        return RTCP_ERROR_SSRC_COLLISION;
    }
    // The look-up and the creation share one hold of the lock, so this
    // thread and the RTCP reception never create two entries for a source.
    RtcpParticipant *entry = accountedEntry(session, ssrc);
    if (entry != nullptr && entry->invalid == 0) {
        entry->hasNewData = 1;
        markHeard(session, entry);
        updateSequence(&entry->sequence, sequenceNumber, arrivalTime, timestamp);
    }
    QelLockRelease(&session->lock);
    return 0;
}

int32_t rtcpRTPPacketSent(RtcpSessionHandle session, int32_t bytes, uint32_t timestamp) {
    return rtcpAccountSentPacket(session, bytes, timestamp, kRtcpUnknownPayloadType);
}

int32_t rtcpAccountSentPacket(RtcpSession *session, int32_t bytes, uint32_t timestamp, uint32_t payloadType) {
    const uint64_t now = ntpTimeNow();  // read before the lock: a clock read need not be guarded
    QelLockGet(&session->lock);
    session->sentSinceReport = 1;
    session->lastSentPayloadType = payloadType;
    ++session->senderInfo.packetCount;
    session->senderInfo.octetCount += static_cast<uint32_t>(bytes);
    session->senderInfo.ntpTime = now;
    session->senderInfo.rtpTimestamp = timestamp;
    const int32_t result = session->collisionState != kRtcpNoCollision ? RTCP_ERROR_SSRC_COLLISION : 0;
    QelLockRelease(&session->lock);
    return result;
}
