// The RTP fixed header, written and parsed in place in the caller's buffer,
// and the sending and receiving of one datagram per call.
//
//    0                   1                   2                   3
//    0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |V=2|P|X|  CC   |M|     PT      |       sequence number         |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |                           timestamp                           |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |                             SSRC                              |
//   +=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+
//   |                 CSRC list (CC words) ...                      |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |   defined by profile (X=1)    |      length (in words)        |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |                 extension data (length words) ...             |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |            payload ...        | padding ...   | padding count |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//
// In host order the header is three words; the fields are bit ranges
// counted from the least significant bit of word 0.
#include <cstdint>

#include "qelrtp_rtcp.h"
#include "qelrtp_rtp.h"
#include "rtp/header_words.h"
#include "rtp/rtp_session.h"

namespace {

constexpr int32_t kFixedHeaderBytes = 12;
constexpr int32_t kFixedHeaderWords = 3;

constexpr uint32_t kVersionPos = 30, kVersionWidth = 2;
constexpr uint32_t kPaddingPos = 29;
constexpr uint32_t kExtensionPos = 28;
constexpr uint32_t kCsrcCountPos = 24, kCsrcCountWidth = 4;
constexpr uint32_t kMarkerPos = 23;
constexpr uint32_t kPayloadTypePos = 16, kPayloadTypeWidth = 7;
constexpr uint32_t kSequencePos = 0, kSequenceWidth = 16;
constexpr uint32_t kExtensionLengthPos = 0, kExtensionLengthWidth = 16;

constexpr uint32_t kRtpVersion = 2;

// Refuses a packet whose headers do not fit: the start of the payload goes
// back to the end of the fixed header.
int32_t refuse(RtpPacketInfo *info) {
    info->dataOffset = kFixedHeaderBytes;
    return RTP_ERROR;
}

}  // namespace

extern "C" {

int32_t rtpPack(RtpSessionHandle session, void *buffer, int32_t len, RtpPacketInfo *info) {
    info->dataOffset -= kFixedHeaderBytes;
    info->length = len - info->dataOffset;
    if (session->useSequenceNumber != 0) session->sequenceNumber = info->sequenceNumber;
    info->sequenceNumber = session->sequenceNumber;

    uint32_t word0 = setBitField(0, kRtpVersion, kVersionPos, kVersionWidth);
    word0 = setBitField(word0, info->marker, kMarkerPos, 1);
    word0 = setBitField(word0, info->payloadType, kPayloadTypePos, kPayloadTypeWidth);
    word0 = setBitField(word0, session->sequenceNumber, kSequencePos, kSequenceWidth);
    uint8_t *header = static_cast<uint8_t *>(buffer) + info->dataOffset;
    storeWord(header, 0, word0);
    storeWord(header, 1, info->timestamp);
    storeWord(header, 2, session->ssrc);
    ++session->sequenceNumber;  // 65535 is followed by 0
    hostToNetworkWords(header, 0, kFixedHeaderWords);
    return 0;
}

int32_t rtpWrite(RtpSessionHandle session, void *buffer, int32_t len, RtpPacketInfo *info) {
    rtpPack(session, buffer, len, info);
    const int32_t status = QelSocketSendBuffer(&session->socket, static_cast<uint8_t *>(buffer) + info->dataOffset,
                                               info->length, &session->remoteAddress);
    // A collision that the RTCP session reports is learnt from it, not here.
    if (status == 0 && session->rtcpSession != nullptr)
        rtcpRTPPacketSent(session->rtcpSession, info->length - kFixedHeaderBytes, info->timestamp);
    return status;
}

int32_t rtpUnpack(RtpSessionHandle, void *buffer, int32_t, RtpPacketInfo *info) {
    const int32_t length = info->length;
    if (length < kFixedHeaderBytes) return RTP_ERROR;
    uint8_t *packet = static_cast<uint8_t *>(buffer);
    const uint32_t word0 = loadWord(packet, 0);
    info->timestamp = loadWord(packet, 1);
    info->ssrc = loadWord(packet, 2);
    info->sequenceNumber = static_cast<uint16_t>(getBitField(word0, kSequencePos, kSequenceWidth));
    info->marker = getBitField(word0, kMarkerPos, 1);
    info->payloadType = static_cast<uint8_t>(getBitField(word0, kPayloadTypePos, kPayloadTypeWidth));

    // Every header word is converted only once it is known to lie within
    // the packet, so nothing past `length` is read or written.
    const auto csrcCount = static_cast<int32_t>(getBitField(word0, kCsrcCountPos, kCsrcCountWidth));
    int32_t offset = kFixedHeaderBytes + 4 * csrcCount;
    if (offset > length) return refuse(info);
    networkToHostWords(packet, kFixedHeaderWords, csrcCount);
    info->dataOffset = offset;

    if (getBitField(word0, kExtensionPos, 1) != 0) {
        if (offset + 4 > length) return refuse(info);
        networkToHostWords(packet, offset / 4, 1);
        const auto words = static_cast<int32_t>(
            getBitField(loadWord(packet, offset / 4), kExtensionLengthPos, kExtensionLengthWidth));
        offset += 4 + 4 * words;
        if (offset > length) return refuse(info);
        info->dataOffset = offset;
    }

    if (getBitField(word0, kPaddingPos, 1) != 0) {
        const int32_t padding = packet[length - 1];
        // Padding cannot reach back into the headers.
        if (padding > length - offset) return RTP_ERROR;
        info->length = length - padding;
    }
    return 0;
}

int32_t rtpRead(RtpSessionHandle session, void *buffer, int32_t len, RtpPacketInfo *info) {
    // rtpClose on another thread wakes this read and waits for it to leave
    // before it frees the record: the record is not touched once the
    // receive is over.
    session->readersInside.fetch_add(1, std::memory_order_relaxed);
    const uint32_t ownSsrc = session->ssrc;
    int32_t received = 0;
    QelAddress source;
    const int32_t status = QelSocketReceiveBuffer(&session->socket, buffer, len, &received, &source);
    session->readersInside.fetch_sub(1, std::memory_order_release);
    if (status != 0) return status;
    info->length = received;

    // Only the words that arrived are converted; a datagram too short for the
    // fixed header, the one-byte wake-up among them, is refused.
    const int32_t wholeWords = received / 4;
    networkToHostWords(buffer, 0, wholeWords < kFixedHeaderWords ? wholeWords : kFixedHeaderWords);
    if (received < kFixedHeaderBytes) return RTP_ERROR;

    // Our own packets coming back (multicast, broadcast) are dropped.
    if (loadWord(buffer, 2) == ownSsrc && rtpIsLocalAddress(QelAddressIpv4GetIp(QelAddressGetIpv4(&source))))
        return RTP_ERROR;
    return rtpUnpack(session, buffer, len, info);
}

}  // extern "C"
