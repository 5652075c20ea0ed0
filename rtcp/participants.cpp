// The participant table: finding and creating entries, reusing departed
// ones when it is full, and walking the live ones.
#include <cstring>

#include "rtcp/rtcp_session.h"

RtcpParticipant *findParticipant(RtcpSession *session, uint32_t ssrc) {
    if (session == nullptr) return nullptr;
    for (int32_t i = 0; i < session->participantCount; ++i) {
        if (session->participants[i].ssrc == ssrc) return &session->participants[i];
    }
    return nullptr;
}

RtcpParticipant *addParticipant(RtcpSession *session, uint32_t ssrc) {
    RtcpParticipant *entry = nullptr;
    if (session->participantCount < session->participantCapacity) {
        entry = &session->participants[session->participantCount];
        ++session->participantCount;
    } else {
        for (int32_t i = 0; i < session->participantCount; ++i) {
            RtcpParticipant &candidate = session->participants[i];
            if (candidate.invalid != 0 && candidate.ssrc == 0) {
                entry = &candidate;
                break;
            }
        }
        if (entry == nullptr) return nullptr;
    }
    std::memset(entry, 0, sizeof(*entry));
    entry->ssrc = ssrc;
    entry->reportToSource.ssrc = ssrc;
    entry->hasNewData = 0;
    entry->sequence.probation = 1;
    return entry;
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
