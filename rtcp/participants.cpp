// The participant table: finding and creating entries, reusing departed,
// timed-out and unproven ones when it is full, and walking the live ones.
#include <cstring>

#include "rtcp/rtcp_session.h"

RtcpParticipant *findParticipant(RtcpSession *session, uint32_t ssrc) {
    if (session == nullptr) return nullptr;
    const uint32_t *ssrcs = participantSsrcs(session);
    for (int32_t i = 0; i < session->participantCount; ++i) {
        if (ssrcs[i] == ssrc) return &session->participants[i];
    }
    return nullptr;
}

namespace {

// Never validated by its RTP and never sent a report: what a stray or spoofed
// datagram leaves behind.
bool unproven(const RtcpParticipant &entry) { return entry.sequence.probation != 0 && entry.sentReport == 0; }

// The entry a new source takes in a full table, or null.
RtcpParticipant *reusableEntry(RtcpSession *session) {
    RtcpParticipant *silent = nullptr;
    uint32_t longestSilence = 0;
    RtcpParticipant *oldestUnproven = nullptr;
    uint32_t oldestAge = 0;
    for (int32_t i = 0; i < session->participantCount; ++i) {
        RtcpParticipant &candidate = session->participants[i];
        if (candidate.invalid != 0 && candidate.ssrc == 0) return &candidate;
        const uint32_t silence = session->reportsBuilt - candidate.lastHeard;
        if (silence >= kRtcpSilentReportsBeforeTimeout && (silent == nullptr || silence > longestSilence)) {
            silent = &candidate;
            longestSilence = silence;
        }
        const uint32_t age = session->entriesCreated - candidate.creationNumber;
        if (unproven(candidate) && (oldestUnproven == nullptr || age > oldestAge)) {
            oldestUnproven = &candidate;
            oldestAge = age;
        }
    }
    return silent != nullptr ? silent : oldestUnproven;
}

}  // namespace

RtcpParticipant *addParticipant(RtcpSession *session, uint32_t ssrc) {
    RtcpParticipant *entry = nullptr;
    if (session->participantCount < session->participantCapacity) {
        entry = &session->participants[session->participantCount];
        ++session->participantCount;
    } else {
        entry = reusableEntry(session);
        if (entry == nullptr) return nullptr;
    }
    std::memset(entry, 0, sizeof(*entry));
    entry->ssrc = ssrc;
    participantSsrcs(session)[entry - session->participants] = ssrc;
    entry->reportToSource.ssrc = ssrc;
    entry->hasNewData = 0;
    entry->sequence.probation = 1;
    entry->creationNumber = session->entriesCreated++;
    markHeard(session, entry);
    return entry;
}

void retireParticipant(RtcpSession *session, RtcpParticipant *entry) {
    entry->invalid = 1;
    entry->ssrc = 0;
    participantSsrcs(session)[entry - session->participants] = 0;
}

int32_t rtcpGetEnumNext(RtcpSessionHandle session, int32_t index, uint32_t *ssrc) {
    // Widened, so that the entry after INT32_MAX is simply past the table.
    const int64_t start = index < 0 ? 0 : static_cast<int64_t>(index) + 1;
    int32_t found = -1;
    QelLockGet(&session->lock);
    for (int64_t i = start; i < session->participantCount; ++i) {
        if (session->participants[i].invalid == 0) {
            *ssrc = session->participants[i].ssrc;
            found = static_cast<int32_t>(i);
            break;
        }
    }
    QelLockRelease(&session->lock);
    return found;
}

int32_t rtcpGetEnumFirst(RtcpSessionHandle session, uint32_t *ssrc) { return rtcpGetEnumNext(session, -1, ssrc); }

int32_t rtcpEnumParticipants(RtcpSessionHandle session, RtcpEnumCallback callback) {
    // Each step takes the lock only to find the next live entry, so the
    // callback runs unlocked and may call back into the session.
    uint32_t ssrc = 0;
    for (int32_t index = rtcpGetEnumFirst(session, &ssrc); index >= 0; index = rtcpGetEnumNext(session, index, &ssrc)) {
        if (callback(session, ssrc) != 0) return 0;
    }
    return 1;
}
