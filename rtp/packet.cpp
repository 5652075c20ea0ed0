// The RTP fixed header, written and parsed in place in the caller's buffer,
// and the sending and receiving of one datagram per call, each reported to
// an attached RTCP session (rtpWrite, rtpReadEx).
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
#include "core/endpoint.h"
#include "core/socket_receive.h"
#include "rtcp/sent_packet.h"
#include "rtp/rtp_session.h"
#include "srtp/srtp_channel.h"
#include "wire/header_words.h"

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

// Writes the fixed header in front of info->dataOffset and returns where the
// packet now starts. Each word is built in host order and stored converted,
// so the buffer is written once.
inline int32_t packHeader(RtpSession *session, uint8_t *buffer, int32_t len, RtpPacketInfo *info) {
    const int32_t start = info->dataOffset - kFixedHeaderBytes;
    info->dataOffset = start;
    info->length = len - start;
    uint16_t sequence = session->sequenceNumber;
    if (session->useSequenceNumber != 0) sequence = info->sequenceNumber;
    info->sequenceNumber = sequence;
    session->sequenceNumber = static_cast<uint16_t>(sequence + 1);  // 65535 is followed by 0

    uint32_t word0 = setBitField(0, kRtpVersion, kVersionPos, kVersionWidth);
    word0 = setBitField(word0, info->marker, kMarkerPos, 1);
    word0 = setBitField(word0, info->payloadType, kPayloadTypePos, kPayloadTypeWidth);
    word0 = setBitField(word0, sequence, kSequencePos, kSequenceWidth);
    uint8_t *header = buffer + start;
    storeWord(header, 0, QelConvertHostToNetwork32(word0));
    storeWord(header, 1, QelConvertHostToNetwork32(info->timestamp));
    storeWord(header, 2, QelConvertHostToNetwork32(session->ssrc));
    return start;
}

// Sends a datagram of a session with an RTCP session, which counts the
// plain packet's payload once it is sent. Kept out of rtpWrite, so that a
// session without one pays nothing for it.
[[gnu::noinline]] int32_t sendAndReport(RtpSession *session, const uint8_t *datagram, int32_t datagramLength,
                                        int32_t plainLength, const RtpPacketInfo *info, const QelEndpoint *destination) {
    const int32_t status = QelSocketSendToEndpoint(&session->socket, datagram, datagramLength, destination);
    // A collision that the RTCP session reports is learnt from it, not here.
    if (status == 0)
        rtcpAccountSentPacket(session->rtcpSession, plainLength - kFixedHeaderBytes, info->timestamp, info->payloadType);
    return status;
}

// Protects a copy of the packet and sends that; the caller's buffer stays
// plain. Kept out of rtpWrite, so that a plain session pays nothing for it.
[[gnu::noinline]] int32_t sendProtected(RtpSession *session, const uint8_t *packet, int32_t length,
                                        const RtpPacketInfo *info, const QelEndpoint *destination) {
    int32_t protectedLength = 0;
    const int32_t status = srtpProtectRtp(session->srtp, packet, length, &protectedLength);
    if (status != 0) return status;
    const uint8_t *datagram = session->srtp->sendBuffer.get();
    if (session->rtcpSession != nullptr)
        return sendAndReport(session, datagram, protectedLength, length, info, destination);
    return QelSocketSendToEndpoint(&session->socket, datagram, protectedLength, destination);
}

// Our own packets coming back (multicast, broadcast) are dropped. The
// source is looked at only for a packet with our SSRC.
inline bool isOwnPacket(const RtpSession *session, uint32_t ssrc, const sockaddr *source) {
    return ssrc == session->ssrc && rtpIsLocalSource(source);
}

// Unprotects a datagram of at least the fixed header in place and shortens
// `*length` to the plain packet. Our own packets coming back are dropped
// first, by their SSRC in the clear, so they are not counted as forgeries.
[[gnu::noinline]] int32_t unprotectReceived(RtpSession *session, uint8_t *packet, int32_t *length,
                                            const sockaddr *source) {
    if (isOwnPacket(session, QelConvertHostToNetwork32(loadWord(packet, 2)), source)) return RTP_ERROR;
    return srtpUnprotectRtp(session->srtp, packet, length);
}

// Writes the fields of the fixed header, whose words are given in host order.
inline void unpackFixedHeader(uint32_t word0, uint32_t word1, uint32_t word2, RtpPacketInfo *info) {
    info->timestamp = word1;
    info->ssrc = word2;
    info->sequenceNumber = static_cast<uint16_t>(getBitField(word0, kSequencePos, kSequenceWidth));
    info->marker = getBitField(word0, kMarkerPos, 1);
    info->payloadType = static_cast<uint8_t>(getBitField(word0, kPayloadTypePos, kPayloadTypeWidth));
}

// Parses the fixed header, whose three words are given in host order, and
// what follows it. Every further header word is converted only once it is
// known to lie within the packet, so nothing at or past `length` is read or
// written.
inline int32_t unpackHeaders(uint8_t *packet, uint32_t word0, uint32_t word1, uint32_t word2, int32_t length,
                             RtpPacketInfo *info) {
    unpackFixedHeader(word0, word1, word2, info);

    const auto csrcCount = static_cast<int32_t>(getBitField(word0, kCsrcCountPos, kCsrcCountWidth));
    int32_t offset = kFixedHeaderBytes + 4 * csrcCount;
    if (offset > length) return refuse(info);
    networkToHostWords(packet, kFixedHeaderWords, csrcCount);
    info->dataOffset = offset;

    if (getBitField(word0, kExtensionPos, 1) != 0) {
        if (offset + 4 > length) return refuse(info);
        const uint32_t extension = QelConvertHostToNetwork32(loadWord(packet, offset / 4));
        storeWord(packet, offset / 4, extension);
        offset += 4 + 4 * static_cast<int32_t>(getBitField(extension, kExtensionLengthPos, kExtensionLengthWidth));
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

// A received packet with a CSRC list, an extension or padding: out of the
// receive's straight line, which serves the plain packet.
[[gnu::noinline]] int32_t unpackReceivedHeaders(uint8_t *packet, uint32_t word0, uint32_t word1, uint32_t word2,
                                                int32_t length, RtpPacketInfo *info) {
    return unpackHeaders(packet, word0, word1, word2, length, info);
}

// The bits of word 0 that announce headers or padding behind the fixed header.
constexpr uint32_t kMoreThanFixedHeader =
    setBitField(setBitField(setBitField(0, 1, kPaddingPos, 1), 1, kExtensionPos, 1), 0xF, kCsrcCountPos,
                kCsrcCountWidth);

// RTCP on the port, when the session shares it, is told apart by its second
// byte before anything else, as it is protected as SRTCP.
inline bool isMuxedRtcp(uint32_t hooks, const uint8_t *packet) {
    return (hooks & kRtpReceiveMuxed) != 0 && rtpLooksLikeRtcp(packet[1]);
}

// A datagram too short for the fixed header (the one-byte wake-up among
// them): only the whole words that arrived are converted. RTCP on the port
// may be that short, an RR without blocks among it.
[[gnu::noinline]] int32_t receiveShort(RtpSession *session, uint8_t *packet, int32_t received,
                                       const sockaddr *source) {
    if (received >= 2 && isMuxedRtcp(session->receiveHooks.load(std::memory_order_relaxed), packet))
        return rtpTakeMuxedRtcp(session, packet, received, source);
    networkToHostWords(packet, 0, received / 4);
    return RTP_ERROR;
}

// Parses a datagram of `received` bytes from `source` that arrived in a
// buffer of `len`. Only the SSRC and the receive hooks of the record are
// read, and the SRTP pointer of a keyed session.
inline int32_t parseReceived(RtpSession *session, uint8_t *packet, int32_t len, int32_t received,
                             RtpPacketInfo *info, const sockaddr *source) {
    info->length = received;
    // A datagram longer than the buffer is consumed whole but not parsed: its
    // end, and with it any padding count, is not in the buffer.
    if (__builtin_expect(received > len, 0)) return RTP_ERROR_TRUNCATED;
    if (__builtin_expect(received < kFixedHeaderBytes, 0)) return receiveShort(session, packet, received, source);

    // A session with neither RTCP on its port nor keys tests one word; the
    // others read it again off the straight line.
    if (__builtin_expect(session->receiveHooks.load(std::memory_order_relaxed) != 0, 0)) {
        const uint32_t hooks = session->receiveHooks.load(std::memory_order_relaxed);
        if (isMuxedRtcp(hooks, packet)) return rtpTakeMuxedRtcp(session, packet, received, source);
        if ((hooks & kRtpReceiveKeyed) != 0) {
            const int32_t unprotected = unprotectReceived(session, packet, &received, source);
            if (unprotected != 0) return unprotected;
            info->length = received;
        }
    }
    const uint32_t word0 = QelConvertHostToNetwork32(loadWord(packet, 0));
    const uint32_t word1 = QelConvertHostToNetwork32(loadWord(packet, 1));
    const uint32_t word2 = QelConvertHostToNetwork32(loadWord(packet, 2));
    storeWord(packet, 0, word0);
    storeWord(packet, 1, word1);
    storeWord(packet, 2, word2);

    // Our own packets coming back (multicast, broadcast) are dropped.
    if (__builtin_expect(isOwnPacket(session, word2, source), 0)) return RTP_ERROR;
    if (__builtin_expect((word0 & kMoreThanFixedHeader) != 0, 0))
        return unpackReceivedHeaders(packet, word0, word1, word2, received, info);
    unpackFixedHeader(word0, word1, word2, info);
    info->dataOffset = kFixedHeaderBytes;
    return 0;
}

int32_t refuseForeign(RtpSession *session, int32_t received, RtpPacketInfo *info) {
    info->length = received;
    rtpSourceRefused(&session->sourceFilter);
    return RTP_ERROR_FOREIGN;
}

// A session with a source policy: the sender is checked before anything of
// the datagram is looked at. Until the latch, and on trial, a datagram is
// parsed into a copy of `info`, which a refusal leaves unwritten, since
// whether it is taken may depend on what it carries. Kept out of the receive's straight
// line, so that a session that takes every sender pays nothing for it.
[[gnu::noinline]] int32_t parseFromFilteredSource(RtpSession *session, int32_t policy, uint8_t *packet, int32_t len,
                                                  int32_t received, RtpPacketInfo *info, const sockaddr *source) {
    // RTCP on the port goes to the RTCP session whoever sent it, as on the
    // RTCP port: a policy picks the media's sender, and a peer's RTCP must
    // not break the run of media that latches.
    if (received <= len && received >= 2 && isMuxedRtcp(session->receiveHooks.load(std::memory_order_relaxed), packet))
        return parseReceived(session, packet, len, received, info, source);
    const int64_t now = policy == RTP_SOURCE_LATCH ? QelTimestampGet() : 0;
    const LatchAdmission admission = rtpSourceAdmit(session, policy, source, now);
    if (admission == LatchAdmission::Refuse) return refuseForeign(session, received, info);
    if (admission == LatchAdmission::FromLatched || policy != RTP_SOURCE_LATCH)
        return parseReceived(session, packet, len, received, info, source);

    RtpPacketInfo parsed = *info;
    const int32_t status = parseReceived(session, packet, len, received, &parsed, source);
    const bool valid = status == 0 && getBitField(loadWord(packet, 0), kVersionPos, kVersionWidth) == kRtpVersion;
    const LatchPacket header{parsed.ssrc, parsed.sequenceNumber};
    if (!rtpSourceReceived(session, source, valid ? &header : nullptr, admission == LatchAdmission::Trial, now))
        return refuseForeign(session, received, info);
    *info = parsed;
    return status;
}

// Receives one datagram and parses it; the caller is inside as a reader.
// Only the socket, the SSRC, the receive hooks, the SRTP pointer of a keyed
// session and the source policy of the record are read. `source` (room for `sourceRoom` bytes, at least a
// sockaddr_in6) gets the sender's address as the system gives it; its
// family is AF_UNSPEC when nothing was received.
inline int32_t receivePacket(RtpSession *session, uint8_t *packet, int32_t len, RtpPacketInfo *info,
                             sockaddr *source, socklen_t sourceRoom) {
    int32_t received = 0;
    source->sa_family = AF_UNSPEC;
    const int32_t status = QelSocketReceiveDatagram(&session->socket, packet, len, &received, source, sourceRoom);
    if (__builtin_expect(status != 0, 0)) return status;
    const int32_t policy = session->sourcePolicy.load(std::memory_order_relaxed);
    if (__builtin_expect(policy != RTP_SOURCE_ANY, 0))
        return parseFromFilteredSource(session, policy, packet, len, received, info, source);
    return parseReceived(session, packet, len, received, info, source);
}

// rtpReadEx with the source of the datagram left in `source`.
inline int32_t readAndAccount(RtpSession *session, uint8_t *packet, int32_t len, uint32_t arrivalTime,
                              RtpPacketInfo *info, sockaddr *source, socklen_t sourceRoom) {
    // Still inside up to the report, so that a close from another thread
    // closes the RTCP session only after it.
    if (!rtpEnterRead(session)) {
        source->sa_family = AF_UNSPEC;
        return RTP_ERROR_CLOSED;
    }
    // The RTCP record the accounting starts from is fetched while the system call runs.
    if (session->rtcpSession != nullptr) __builtin_prefetch(session->rtcpSession, 1);
    const int32_t status = receivePacket(session, packet, len, info, source, sourceRoom);
    // Only RTP reaches the statistics: a STUN request or any other stranger
    // on the port must not take a place in the participant table. A
    // collision that the RTCP session reports is learnt from it, not here.
    if (status == 0 && session->rtcpSession != nullptr &&
        getBitField(loadWord(packet, 0), kVersionPos, kVersionWidth) == kRtpVersion)
        rtcpRTPPacketRecv(session->rtcpSession, info->ssrc, arrivalTime, info->timestamp, info->sequenceNumber);
    return rtpLeaveRead(session) ? status : RTP_ERROR_CLOSED;
}

}  // namespace

extern "C" {

int32_t rtpPack(RtpSessionHandle session, void *buffer, int32_t len, RtpPacketInfo *info) {
    packHeader(session, static_cast<uint8_t *>(buffer), len, info);
    return 0;
}

int32_t rtpWrite(RtpSessionHandle session, void *buffer, int32_t len, RtpPacketInfo *info) {
    auto *bytes = static_cast<uint8_t *>(buffer);
    const int32_t start = packHeader(session, bytes, len, info);
    QelEndpoint latched;
    const QelEndpoint *destination = &session->remote;
    if (__builtin_expect(session->sendsToLatch.load(std::memory_order_acquire) != 0, 0))
        destination = rtpLatchedDestination(session, &latched);
    if (__builtin_expect(session->srtp != nullptr, 0))
        return sendProtected(session, bytes + start, len - start, info, destination);
    if (session->rtcpSession != nullptr)
        return sendAndReport(session, bytes + start, len - start, len - start, info, destination);
    return QelSocketSendToEndpoint(&session->socket, bytes + start, len - start, destination);
}

int32_t rtpUnpack(RtpSessionHandle, void *buffer, int32_t, RtpPacketInfo *info) {
    const int32_t length = info->length;
    if (length < kFixedHeaderBytes) return RTP_ERROR;
    uint8_t *packet = static_cast<uint8_t *>(buffer);
    return unpackHeaders(packet, loadWord(packet, 0), loadWord(packet, 1), loadWord(packet, 2), length, info);
}

int32_t rtpRead(RtpSessionHandle session, void *buffer, int32_t len, RtpPacketInfo *info) {
    if (!rtpEnterRead(session)) return RTP_ERROR_CLOSED;
    QelEndpoint source;
    const int32_t status =
        receivePacket(session, static_cast<uint8_t *>(buffer), len, info, &source.any, sizeof source.ipv6);
    return rtpLeaveRead(session) ? status : RTP_ERROR_CLOSED;
}

int32_t rtpReadEx(RtpSessionHandle session, void *buffer, int32_t len, uint32_t arrivalTime, RtpPacketInfo *info) {
    QelEndpoint source;
    return readAndAccount(session, static_cast<uint8_t *>(buffer), len, arrivalTime, info, &source.any,
                          sizeof source.ipv6);
}

int32_t rtpReadFrom(RtpSessionHandle session, void *buffer, int32_t len, uint32_t arrivalTime, RtpPacketInfo *info,
                    sockaddr_storage *from) {
    if (from == nullptr) return rtpReadEx(session, buffer, len, arrivalTime, info);
    // The system writes the source straight into the caller's storage; only
    // an IPv4-mapped one is rewritten, as plain IPv4.
    const int32_t status = readAndAccount(session, static_cast<uint8_t *>(buffer), len, arrivalTime, info,
                                          reinterpret_cast<sockaddr *>(from), sizeof *from);
    QelStorageUnmap(from);
    return status;
}

}  // extern "C"
