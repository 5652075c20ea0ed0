// Reading and processing received RTCP: the readable callback, the walk over
// a compound packet, and what each SR, RR, SDES and BYE changes in the
// participant table.
//
// Words are turned to host order in place, in the caller's buffer, as they
// are read, so a buffer is processed once. Nothing at or after the end of a
// packet is read or converted, whatever its count and length fields claim:
// parts that do not lie wholly inside the packet are cut off.
#include <cstddef>
#include <cstring>

#include "core/socket_receive.h"
#include "rtcp/rtcp_session.h"
#include "rtcp/wire_format.h"
#include "srtp/srtp_channel.h"
#include "wire/header_words.h"

namespace {

constexpr int32_t kSenderInfoEnd = 24;  // sender SSRC and five words of sender information

// Converts one word of `bytes` at byte offset `at` in place and returns it in host order.
uint32_t convertWord(uint8_t *bytes, int32_t at) {
    networkToHostWords(bytes + at, 0, 1);
    return loadWord(bytes + at, 0);
}

RtcpParticipant *findOrAddParticipant(RtcpSession *session, uint32_t ssrc) {
    RtcpParticipant *entry = findParticipant(session, ssrc);
    return entry != nullptr ? entry : addParticipant(session, ssrc);
}

// SR sender information; `body` holds at least kSenderInfoEnd bytes.
void takeSenderInfo(RtcpParticipant *sender, uint8_t *body, uint64_t ntpArrivalTime) {
    networkToHostWords(body, 1, 5);
    if (sender == nullptr) return;
    RtcpSenderInfo &info = sender->senderInfo;
    info.ntpTime = (static_cast<uint64_t>(loadWord(body, 1)) << 32) | loadWord(body, 2);
    info.rtpTimestamp = loadWord(body, 3);
    info.packetCount = loadWord(body, 4);
    info.octetCount = loadWord(body, 5);
    sender->reportToSource.lastSr = ntpMiddle32(info.ntpTime);
    sender->lastSrArrival = ntpMiddle32(ntpArrivalTime);
}

// Report blocks from body byte `start`; only the blocks wholly inside the body are read.
void takeReportBlocks(RtcpSession *session, RtcpParticipant *sender, uint8_t *body, int32_t bodyLength,
                      int32_t start, uint32_t count) {
    const int32_t room = (bodyLength - start) / kRtcpReportBlockBytes;
    const int32_t blocks = static_cast<int32_t>(count) < room ? static_cast<int32_t>(count) : room;
    bool aboutUsTaken = false;
    for (int32_t i = 0; i < blocks; ++i) {
        uint8_t *block = body + start + i * kRtcpReportBlockBytes;
        networkToHostWords(block, 0, kRtcpReportBlockWords);
        if (aboutUsTaken || loadWord(block, 0) != session->ssrc) continue;
        RtcpReportBlock &from = sender->reportFromSource;
        from.ssrc = loadWord(block, 0);
        from.lossWord = loadWord(block, 1);
        from.extendedHighestSeq = loadWord(block, 2);
        from.jitter = loadWord(block, 3);
        from.lastSr = loadWord(block, 4);
        from.delaySinceLastSr = loadWord(block, 5);
        aboutUsTaken = true;
    }
}

int32_t processReport(RtcpSession *session, uint8_t *body, int32_t bodyLength, uint8_t packetType,
                      uint32_t count, uint64_t ntpArrivalTime) {
    if (bodyLength < 4) return 0;  // no whole sender SSRC
    const uint32_t senderSsrc = convertWord(body, 0);
    if (senderSsrc == session->ssrc) {
        noteSsrcCollision(session);
        return RTCP_ERROR_SSRC_COLLISION;
    }
    RtcpParticipant *sender = findOrAddParticipant(session, senderSsrc);
    if (sender != nullptr) {
        sender->sentReport = 1;
        markHeard(session, sender);
    }

    int32_t blocksStart = 4;
    if (packetType == kRtcpSenderReport) {
        // An SR too short for its sender information carries neither that nor blocks.
        if (bodyLength < kSenderInfoEnd) return 0;
        takeSenderInfo(sender, body, ntpArrivalTime);
        blocksStart = kSenderInfoEnd;
    }
    if (sender != nullptr && blocksStart < bodyLength)
        takeReportBlocks(session, sender, body, bodyLength, blocksStart, count);
    return 0;
}

// The CNAME item's type, length and text; the rest of the entry's item is
// zeroed, so the text always ends in a zero byte.
void takeCname(RtcpParticipant *entry, const uint8_t *item, int32_t textLength) {
    const auto itemBytes = static_cast<size_t>(2 + textLength);
    std::memcpy(entry->cnameItem, item, itemBytes);
    std::memset(entry->cnameItem + itemBytes, 0, sizeof(entry->cnameItem) - itemBytes);
}

// Each chunk is its SSRC and a list of items (type, length, text) ended by a
// zero type byte and padded with zeros to the next word. Every item is walked,
// so the CNAME is found wherever it stands; only the SSRC words are converted.
// The walk ends at an item or a list end that the packet does not hold whole.
void processSourceDescription(RtcpSession *session, uint8_t *body, int32_t bodyLength, uint32_t count) {
    int32_t chunk = 0;
    for (uint32_t i = 0; i < count && chunk < bodyLength; ++i) {
        if (bodyLength - chunk < 4) return;
        RtcpParticipant *entry = findParticipant(session, convertWord(body, chunk));
        int32_t item = chunk + 4;
        for (;;) {
            if (item >= bodyLength) return;
            const uint8_t itemType = body[item];
            if (itemType == 0) break;
            if (bodyLength - item < 2) return;
            const int32_t textLength = body[item + 1];
            if (bodyLength - item - 2 < textLength) return;
            if (entry != nullptr && itemType == kSdesCname) takeCname(entry, body + item, textLength);
            item += 2 + textLength;
        }
        chunk = (item + 4) & ~3;  // past the zero byte at `item` and the padding after it
    }
}

void processGoodbye(RtcpSession *session, uint8_t *body, int32_t bodyLength, uint32_t count) {
    const uint32_t room = static_cast<uint32_t>(bodyLength / 4);
    const uint32_t ssrcs = count < room ? count : room;
    for (uint32_t i = 0; i < ssrcs; ++i) {
        RtcpParticipant *entry = findParticipant(session, convertWord(body, static_cast<int32_t>(4 * i)));
        if (entry != nullptr) retireParticipant(session, entry);
    }
}

// One packet; the caller holds the session's lock.
int32_t processPacketLocked(RtcpSession *session, uint8_t *body, int32_t bodyLength, uint8_t packetType,
                            uint32_t count, uint64_t ntpArrivalTime) {
    if (body == nullptr || bodyLength <= 0) return 0;
    switch (packetType) {
        case kRtcpSenderReport:
        case kRtcpReceiverReport:
            return processReport(session, body, bodyLength, packetType, count, ntpArrivalTime);
        case kRtcpSourceDescription:
            processSourceDescription(session, body, bodyLength, count);
            return 0;
        case kRtcpGoodbye:
            processGoodbye(session, body, bodyLength, count);
            return 0;
        default:
            return 0;  // APP and unknown types are passed over
    }
}

}  // namespace

bool rtcpIsOwnDatagram(QelSocket *socket, const sockaddr *source) {
    if (!rtcpIsLocalSource(source)) return false;
    sockaddr_storage local{};
    if (QelSocketGetLocalEndpoint(socket, &local) != 0) return true;
    return QelSockaddrPort(source) == QelSockaddrPort(reinterpret_cast<const sockaddr *>(&local));
}

bool rtcpTakeDatagram(RtcpSession *session, uint8_t *datagram, int32_t length, const QelEndpoint &source,
                      uint32_t *ssrc) {
    // Unprotected in place when the session is keyed; one that fails goes
    // no further and is not taken for the last source.
    QelLockGet(&session->lock);
    const bool accepted = session->srtp == nullptr || srtpUnprotectRtcp(session->srtp, datagram, &length) == 0;
    if (accepted) {
        session->lastSource = source;
        rtcpFollowCompoundSource(session, source);
    }
    QelLockRelease(&session->lock);
    if (!accepted) return false;
    RtcpBuffer compound{length, datagram};
    if (rtcpProcessCompoundRTCPPacket(session, &compound, ntpTimeNow()) != 0) return false;
    // A datagram too short to name a source is announced with SSRC 0.
    *ssrc = length >= 8 ? loadWord(datagram, 1) : 0;
    return true;
}

int32_t rtcpProcessRTCPPacket(RtcpSessionHandle session, void *body, int32_t bodyLength, uint8_t packetType,
                              uint8_t count, uint64_t ntpArrivalTime) {
    QelLockGet(&session->lock);
    const int32_t result =
        processPacketLocked(session, static_cast<uint8_t *>(body), bodyLength, packetType, count, ntpArrivalTime);
    QelLockRelease(&session->lock);
    return result;
}

int32_t rtcpProcessCompoundRTCPPacket(RtcpSessionHandle session, RtcpBuffer *buffer, uint64_t ntpArrivalTime) {
    if (buffer == nullptr || buffer->length < 0) return RTCP_ERROR_BAD_PACKET;
    if (buffer->length == 0) return 0;
    if (buffer->data == nullptr) return RTCP_ERROR_BAD_PACKET;

    uint8_t *const data = buffer->data;
    const int32_t length = buffer->length;
    int32_t result = 0;
    int32_t offset = 0;
    bool feedbackSeen = false;
    QelLockGet(&session->lock);
    // Every pass moves on by at least the 4-byte header word.
    while (offset < length) {
        const int32_t remaining = length - offset;
        if (remaining < 4) {
            result = RTCP_ERROR_BAD_PACKET;
            break;
        }
        uint8_t *packet = data + offset;
        const uint32_t header = convertWord(packet, 0);
        const uint32_t count = getBitField(header, 24, 5);
        const auto packetType = static_cast<uint8_t>(getBitField(header, 16, 8));
        const int32_t bodyLength = 4 * static_cast<int32_t>(getBitField(header, 0, 16));
        if (remaining - 4 < bodyLength) {
            result = RTCP_ERROR_BAD_PACKET;
            break;
        }
        // A collision in one packet does not stop the rest.
        processPacketLocked(session, packet + 4, bodyLength, packetType, count, ntpArrivalTime);
        feedbackSeen = feedbackSeen || isFeedbackOrApplication(packetType);
        offset += 4 + bodyLength;
    }
    QelLockRelease(&session->lock);
    // The packets wholly inside the datagram, up to where the walk stopped.
    if (feedbackSeen) deliverFeedback(session, data, offset);
    return result;
}

void rtcpReadableCallback(QelFd *fd) {
    auto *session =
        reinterpret_cast<RtcpSession *>(reinterpret_cast<uint8_t *>(fd) - offsetof(RtcpSession, fd));
    // Room for the largest UDP datagram, so that no compound is ever cut.
    alignas(4) uint8_t storage[kQelLargestDatagramBytes];
    int32_t received = 0;
    QelEndpoint source{};
    if (QelSocketReceiveDatagram(&session->socket, storage, kQelLargestDatagramBytes, &received, &source.any,
                                 sizeof source.ipv6) != 0)
        return;
    if (received < 0 || received > kQelLargestDatagramBytes) return;
    if (rtcpIsOwnDatagram(&session->socket, &source.any)) return;
    source.length = QelEndpointLengthOf(source.any.sa_family);
    uint32_t ssrc = 0;
    if (!rtcpTakeDatagram(session, storage, received, source, &ssrc)) return;

    QelLockGet(&session->lock);
    noteCompoundReceived(session, received);
    const RtcpReceiveHandler handler = session->receiveHandler;
    void *const context = session->receiveContext;
    QelLockRelease(&session->lock);
    if (handler != nullptr) handler(session, context, ssrc);
}
