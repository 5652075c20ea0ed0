// Building the compound report (SR or RR with report blocks, SDES CNAME, a
// BYE after a collision) and the report timer that sends one every period.
//
// Words are formed in host order and turned to network order only in the
// output buffer, which may be unaligned; the session's records stay in host
// order.
#include <cstring>

#include "rtcp/rtcp_session.h"
#include "rtcp/wire_format.h"
#include "srtp/srtp_channel.h"
#include "wire/header_words.h"

namespace {

constexpr int32_t kHeaderBytes = 8;        // header word and SSRC word
constexpr int32_t kSenderInfoBytes = 20;   // NTP seconds, fraction, RTP timestamp, two counts
constexpr int32_t kMaxReportBlocks = 31;   // the 5-bit count

// Bytes of an SDES item of text length n as buildSdesItem lays it out: type,
// length, text and 1 to 4 zero bytes up to a word boundary.
constexpr int32_t sdesItemBytes(uint32_t textLength) { return static_cast<int32_t>((textLength + 6u) & ~3u); }

// The largest compound the builder writes: an SR with 31 blocks, the longest
// CNAME and a BYE. The timer's buffer holds it with the SRTCP trailer.
constexpr int32_t kLargestCompoundBytes = kHeaderBytes + kSenderInfoBytes + kMaxReportBlocks * kRtcpReportBlockBytes +
                                          kHeaderBytes + sdesItemBytes(255) + kHeaderBytes;
static_assert(kLargestCompoundBytes + kSrtpTrailerRoom <= kRtcpReportBufferBytes);

// Room for `bytes` more at `offset` in a buffer of `capacity` (a negative
// capacity has no room).
constexpr bool fits(int32_t offset, int32_t bytes, int32_t capacity) {
    return static_cast<int64_t>(offset) + bytes <= static_cast<int64_t>(capacity);
}

void writeReportBlock(uint8_t *out, const RtcpReportBlock &block) {
    storeWord(out, 0, block.ssrc);
    storeWord(out, 1, block.lossWord);
    storeWord(out, 2, block.extendedHighestSeq);
    storeWord(out, 3, block.jitter);
    storeWord(out, 4, block.lastSr);
    storeWord(out, 5, block.delaySinceLastSr);
    hostToNetworkWords(out, 0, kRtcpReportBlockWords);
}

// The DLSR is measured against the time this report is built: the delay
// between the source's last SR arriving and this report leaving; an SR's own
// time is that instant too. The clock is read at most once per report, and
// only when the report needs it.
class BuildClock {
public:
    uint64_t now() {
        if (!read_) {
            now_ = ntpTimeNow();
            read_ = true;
        }
        return now_;
    }
    uint32_t middle32() { return ntpMiddle32(now()); }

private:
    bool read_ = false;
    uint64_t now_ = 0;
};

// The report blocks, at `*offset`: one for each valid source heard since its
// last block, at most 31 and as many as fit. The walk starts where the last
// report's stopped and wraps around the table, so that with more sources
// than one report holds each gets its block in turn; a source left out keeps
// its new-data flag and its open interval for a later report.
int32_t writeReportBlocks(RtcpSession *session, uint8_t *data, int32_t *offset, int32_t capacity, BuildClock &clock) {
    const int32_t entries = session->participantCount;
    const int32_t start = session->nextReportIndex < entries ? session->nextReportIndex : 0;
    int32_t blockCount = 0;
    for (int32_t step = 0; step < entries; ++step) {
        const int32_t i = start + step < entries ? start + step : start + step - entries;
        RtcpParticipant &entry = session->participants[i];
        // A source on probation may be a stray datagram: nothing is said about it.
        if (entry.hasNewData == 0 || entry.sequence.probation != 0) continue;
        if (blockCount == kMaxReportBlocks || !fits(*offset, kRtcpReportBlockBytes, capacity)) {
            session->nextReportIndex = i;
            break;
        }
        RtcpReportBlock &block = entry.reportToSource;
        block.lossWord = computeLossFields(&entry.sequence);
        block.jitter = computeJitterField(&entry.sequence);
        block.extendedHighestSeq = computeExtendedMaxSeq(&entry.sequence);
        block.delaySinceLastSr = entry.lastSrArrival == 0 ? 0 : clock.middle32() - entry.lastSrArrival;
        writeReportBlock(data + *offset, block);
        *offset += kRtcpReportBlockBytes;
        ++blockCount;
        entry.hasNewData = 0;
    }
    return blockCount;
}

}  // namespace

int32_t buildCompoundReportLocked(RtcpSession *session, uint8_t *data, int32_t capacity) {
    ++session->reportsBuilt;
    BuildClock clock;
    int32_t offset = kHeaderBytes;
    uint8_t packetType = kRtcpReceiverReport;

    if (session->sentSinceReport != 0) {
        session->sentSinceReport = 0;
        packetType = kRtcpSenderReport;
        const RtcpSenderInfo own = reportedSenderInfo(session, clock.now());
        uint8_t *info = data + offset;
        storeWord(info, 0, static_cast<uint32_t>(own.ntpTime >> 32));
        storeWord(info, 1, static_cast<uint32_t>(own.ntpTime));
        storeWord(info, 2, own.rtpTimestamp);
        storeWord(info, 3, own.packetCount);
        storeWord(info, 4, own.octetCount);
        hostToNetworkWords(info, 0, kSenderInfoBytes / 4);
        offset += kSenderInfoBytes;
    }

    const int32_t blockCount = writeReportBlocks(session, data, &offset, capacity, clock);

    buildRtcpHeader(data, session->ssrc, static_cast<uint8_t>(blockCount), packetType,
                    static_cast<uint16_t>(offset));

    if (fits(offset, cnameSdesBytes(session), capacity)) offset += writeCnameSdes(session, data + offset);

    // The BYE names the SSRC that collided, also when the host has given the
    // session a new one since.
    if (session->byePending != 0 && fits(offset, kHeaderBytes, capacity)) {
        buildRtcpHeader(data + offset, session->byeSsrc, 1, kRtcpGoodbye, kHeaderBytes);
        session->byePending = 0;
        if (session->collisionState == kRtcpByeDue) session->collisionState = kRtcpByeSent;
        offset += kHeaderBytes;
    }
    return offset;
}

void buildRtcpHeader(uint8_t *out, uint32_t ssrc, uint8_t count, uint8_t packetType, uint16_t byteLength) {
    const uint32_t lengthWords = (static_cast<uint32_t>(byteLength) + 3u) / 4u - 1u;
    uint32_t word = 0x80000000u;  // version 2, no padding
    word = setBitField(word, count, 24, 5);
    word = setBitField(word, packetType, 16, 8);
    word = setBitField(word, lengthWords, 0, 16);
    storeWord(out, 0, word);
    storeWord(out, 1, ssrc);
    hostToNetworkWords(out, 0, 2);
}

int32_t rtcpCreateRTCPPacket(RtcpSessionHandle session, RtcpBuffer *buffer) {
    if (buffer == nullptr) return 0;
    if (buffer->data == nullptr || buffer->length < kHeaderBytes + kSenderInfoBytes) {
        buffer->length = 0;
        return 0;
    }
    QelLockGet(&session->lock);
    const int32_t written = buildCompoundReportLocked(session, buffer->data, buffer->length);
    QelLockRelease(&session->lock);
    buffer->length = written;
    return 0;
}

int32_t cnameSdesBytes(const RtcpSession *session) { return kHeaderBytes + sdesItemBytes(session->cnameItem[1]); }

int32_t writeCnameSdes(const RtcpSession *session, uint8_t *out) {
    const int32_t bytes = cnameSdesBytes(session);
    buildRtcpHeader(out, session->ssrc, 1, kRtcpSourceDescription, static_cast<uint16_t>(bytes));
    std::memcpy(out + kHeaderBytes, session->cnameItem, static_cast<size_t>(bytes - kHeaderBytes));
    return bytes;
}

int32_t sendRtcpDatagramAndRelease(RtcpSession *session, uint8_t *storage, int32_t *length) {
    // The datagram goes out without the lock: a slow send must not hold up
    // the reader or the RTP accounting. A report libsrtp refuses to protect
    // is not sent at all.
    QelSocket *const from = session->muxSocket != nullptr ? session->muxSocket : &session->socket;
    const QelEndpoint destination = session->muxSocket != nullptr ? session->muxRemote : session->remote;
    const bool sendable = session->srtp == nullptr || srtpProtectRtcp(session->srtp, storage, length) == 0;
    QelLockRelease(&session->lock);
    if (!sendable) return RTP_ERROR_AUTH;
    return QelSocketSendToEndpoint(from, storage, *length, &destination);
}

int32_t sendRtcpDatagram(RtcpSession *session, uint8_t *storage, int32_t *length) {
    QelLockGet(&session->lock);
    return sendRtcpDatagramAndRelease(session, storage, length);
}

int32_t sendCompoundReport(RtcpSession *session) {
    alignas(4) uint8_t storage[kRtcpReportBufferBytes];
    RtcpBuffer buffer{kRtcpReportBufferBytes, storage};
    rtcpCreateRTCPPacket(session, &buffer);
    const int32_t built = buffer.length;
    return sendRtcpDatagram(session, storage, &buffer.length) == 0 ? built : 0;
}

int32_t rtcpReportTimerCallback(void *context) {
    sendCompoundReport(static_cast<RtcpSession *>(context));
    return 1;
}
