// Sending feedback at once: a NACK, PLI or FIR, alone when the peer takes
// reduced-size RTCP, else behind an RR without report blocks and the SDES
// CNAME, which make it a compound that every RTCP receiver accepts. The
// regular reports and the statistics are left as they are.
#include "rtcp/rtcp_session.h"
#include "rtcp/wire_format.h"
#include "srtp/srtp_channel.h"

namespace {

constexpr int32_t kEmptyReceiverReportBytes = 8;  // header and sender SSRC, no blocks
constexpr int32_t kSdesHeaderBytes = 8;
constexpr int32_t kLongestPrefixBytes = kEmptyReceiverReportBytes + kSdesHeaderBytes + kRtcpItemRoom;
constexpr int32_t kFeedbackRoom = kRtcpReportBufferBytes - kSrtpTrailerRoom - kLongestPrefixBytes;
static_assert(kFeedbackRoom >= kFirBytes);

// The NACK entries one datagram holds after the longest prefix.
constexpr int32_t kNackMostEntries = (kFeedbackRoom - kFeedbackHeaderBytes) / kNackEntryBytes;
static_assert(kNackMostEntries == 259, "rtcpSendNack's documentation names this limit");

// What a feedback packet goes out in; filled under the session's lock.
class FeedbackDatagram {
public:
    // Writes the RR and SDES in front unless the peer takes reduced size;
    // the feedback packet goes at body().
    explicit FeedbackDatagram(const RtcpSession *session) {
        if (session->reducedSize != 0) return;
        buildRtcpHeader(storage_, session->ssrc, 0, kRtcpReceiverReport, kEmptyReceiverReportBytes);
        length_ = kEmptyReceiverReportBytes + writeCnameSdes(session, storage_ + kEmptyReceiverReportBytes);
    }
    uint8_t *body() { return storage_ + length_; }
    void add(int32_t bytes) { length_ += bytes; }

    // Protects it when the session is keyed and sends it, the lock released
    // for the send; the caller holds the lock and this releases it.
    int32_t sendAndRelease(RtcpSession *session) { return sendRtcpDatagramAndRelease(session, storage_, &length_); }

private:
    alignas(4) uint8_t storage_[kRtcpReportBufferBytes];
    int32_t length_ = 0;
};

}  // namespace

int32_t rtcpSetReducedSize(RtcpSessionHandle session, int32_t on) {
    QelLockGet(&session->lock);
    session->reducedSize = on != 0 ? 1 : 0;
    QelLockRelease(&session->lock);
    return 0;
}

int32_t rtcpSendNack(RtcpSessionHandle session, uint32_t mediaSsrc, const uint16_t *sequenceNumbers,
                     int32_t count) {
    if (sequenceNumbers == nullptr || count < 1 || count > kNackMostSequenceNumbers) return QEL_ERROR_INVALID;
    uint16_t scratch[kNackMostSequenceNumbers];
    uint32_t entries[kNackMostEntries];
    const int32_t entryCount = packNackEntries(sequenceNumbers, count, scratch, entries, kNackMostEntries);
    if (entryCount < 0) return QEL_ERROR_INVALID;

    QelLockGet(&session->lock);
    if (!rtcpHasRemote(session)) {
        QelLockRelease(&session->lock);
        return QEL_ERROR_NOT_FOUND;
    }
    FeedbackDatagram datagram(session);
    datagram.add(buildNack(datagram.body(), session->ssrc, mediaSsrc, entries, entryCount));
    return datagram.sendAndRelease(session);
}

int32_t rtcpSendPli(RtcpSessionHandle session, uint32_t mediaSsrc) {
    QelLockGet(&session->lock);
    if (!rtcpHasRemote(session)) {
        QelLockRelease(&session->lock);
        return QEL_ERROR_NOT_FOUND;
    }
    FeedbackDatagram datagram(session);
    datagram.add(buildPli(datagram.body(), session->ssrc, mediaSsrc));
    return datagram.sendAndRelease(session);
}

int32_t rtcpSendFir(RtcpSessionHandle session, uint32_t mediaSsrc) {
    QelLockGet(&session->lock);
    if (!rtcpHasRemote(session)) {
        QelLockRelease(&session->lock);
        return QEL_ERROR_NOT_FOUND;
    }
    // Each call is a new request, so its number moves on for that source.
    RtcpParticipant *target = findParticipant(session, mediaSsrc);
    uint8_t &next = target != nullptr ? target->firSequence : session->firSequenceUnlisted;
    const uint8_t sequenceNumber = next++;
    FeedbackDatagram datagram(session);
    datagram.add(buildFir(datagram.body(), session->ssrc, mediaSsrc, sequenceNumber));
    return datagram.sendAndRelease(session);
}
