// Building and reading RFC 4585 and RFC 5104 feedback packets.
#include "rtcp/feedback_packet.h"

#include <algorithm>
#include <cstring>

#include "rtcp/rtcp_session.h"
#include "wire/header_words.h"

namespace {

// Every builder's first three words: header, sender SSRC, media SSRC.
void writeFeedbackHeader(uint8_t *out, uint8_t format, uint8_t packetType, uint32_t senderSsrc, uint32_t mediaSsrc,
                         int32_t packetBytes) {
    buildRtcpHeader(out, senderSsrc, format, packetType, static_cast<uint16_t>(packetBytes));
    storeWord(out, 2, QelConvertHostToNetwork32(mediaSsrc));
}

uint32_t networkWord(const uint8_t *bytes, int32_t index) { return QelConvertHostToNetwork32(loadWord(bytes, index)); }

// Generic NACK FCI, RFC 4585 6.2.1, one word per entry:
//
//     0                   1                   2                   3
//    +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//    |            PID                |             BLP               |
//    +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//
// PID is a lost packet; bit i of BLP (from the least significant) says
// that packet PID + i + 1 is lost too. Entries that do not lie wholly in
// the FCI, and numbers past `capacity`, are not read.
int32_t expandNack(const uint8_t *fci, int32_t fciLength, uint16_t *expanded, int32_t capacity) {
    int32_t count = 0;
    const int32_t entries = fciLength / kNackEntryBytes;
    for (int32_t i = 0; i < entries; ++i) {
        const uint32_t entry = networkWord(fci, i);
        const auto pid = static_cast<uint16_t>(getBitField(entry, 16, 16));
        const uint32_t blp = getBitField(entry, 0, 16);
        if (count == capacity) return count;
        expanded[count++] = pid;
        for (uint32_t bit = 0; bit < 16; ++bit) {
            if ((blp & (1u << bit)) == 0) continue;
            if (count == capacity) return count;
            expanded[count++] = static_cast<uint16_t>(pid + bit + 1);
        }
    }
    return count;
}

// The index the circular order starts at in the sorted, distinct numbers:
// the one after the widest gap, the gap across the wrap counting as the
// one from the last back to the first. Runs across 65535 to 0 stay together.
int32_t circularStart(const uint16_t *sorted, int32_t count) {
    int32_t start = 0;
    uint32_t widest = static_cast<uint32_t>(sorted[0]) + 65536u - sorted[count - 1];
    for (int32_t i = 1; i < count; ++i) {
        const uint32_t gap = static_cast<uint32_t>(sorted[i]) - sorted[i - 1];
        if (gap > widest) {
            widest = gap;
            start = i;
        }
    }
    return start;
}

// The distinct numbers in ascending order in `out`; returns how many. A
// NACK usually names a handful: those are put in place one by one as they
// are copied, which beats a general sort at that size.
int32_t sortedDistinctCopy(const uint16_t *numbers, int32_t count, uint16_t *out) {
    constexpr int32_t kInsertionLimit = 32;
    if (count > kInsertionLimit) {
        std::memcpy(out, numbers, static_cast<size_t>(count) * sizeof(uint16_t));
        std::sort(out, out + count);
        return static_cast<int32_t>(std::unique(out, out + count) - out);
    }
    int32_t distinct = 0;
    for (int32_t i = 0; i < count; ++i) {
        const uint16_t number = numbers[i];
        int32_t at = distinct;
        for (; at > 0 && out[at - 1] > number; --at) out[at] = out[at - 1];
        if (at > 0 && out[at - 1] == number) {
            // A duplicate, which is rare: close the gap again.
            for (int32_t j = at; j < distinct; ++j) out[j] = out[j + 1];
            continue;
        }
        out[at] = number;
        ++distinct;
    }
    return distinct;
}

}  // namespace

int32_t packNackEntries(const uint16_t *sequenceNumbers, int32_t count, uint16_t *scratch, uint32_t *entries,
                        int32_t capacity) {
    if (count <= 0) return 0;
    const int32_t distinct = sortedDistinctCopy(sequenceNumbers, count, scratch);
    const int32_t start = circularStart(scratch, distinct);

    int32_t written = 0;
    uint16_t pid = 0;
    uint32_t blp = 0;
    for (int32_t step = 0; step < distinct; ++step) {
        const int32_t index = start + step < distinct ? start + step : start + step - distinct;
        const uint16_t number = scratch[index];
        const auto distance = static_cast<uint16_t>(number - pid);
        if (written > 0 && distance <= 16) {
            blp |= 1u << (distance - 1);
            continue;
        }
        if (written > 0) entries[written - 1] = static_cast<uint32_t>(pid) << 16 | blp;
        if (written == capacity) return -1;
        ++written;
        pid = number;
        blp = 0;
    }
    entries[written - 1] = static_cast<uint32_t>(pid) << 16 | blp;
    return written;
}

int32_t buildNack(uint8_t *out, uint32_t senderSsrc, uint32_t mediaSsrc, const uint32_t *entries,
                  int32_t entryCount) {
    const int32_t bytes = kFeedbackHeaderBytes + entryCount * kNackEntryBytes;
    writeFeedbackHeader(out, kFeedbackGenericNack, kRtcpTransportFeedback, senderSsrc, mediaSsrc, bytes);
    uint8_t *fci = out + kFeedbackHeaderBytes;
    for (int32_t i = 0; i < entryCount; ++i) storeWord(fci, i, QelConvertHostToNetwork32(entries[i]));
    return bytes;
}

// PLI, RFC 4585 6.3.1: the common header alone, no FCI.
int32_t buildPli(uint8_t *out, uint32_t senderSsrc, uint32_t mediaSsrc) {
    writeFeedbackHeader(out, kFeedbackPli, kRtcpPayloadFeedback, senderSsrc, mediaSsrc, kPliBytes);
    return kPliBytes;
}

// FIR, RFC 5104 4.3.1: the header's media SSRC is 0, and one FCI entry
// names the source asked for a decoder refresh:
//
//     0                   1                   2                   3
//    +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//    |                              SSRC                             |
//    +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//    | Seq nr.       |    Reserved                                   |
//    +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
int32_t buildFir(uint8_t *out, uint32_t senderSsrc, uint32_t mediaSsrc, uint8_t sequenceNumber) {
    writeFeedbackHeader(out, kFeedbackFir, kRtcpPayloadFeedback, senderSsrc, 0, kFirBytes);
    uint8_t *fci = out + kFeedbackHeaderBytes;
    storeWord(fci, 0, QelConvertHostToNetwork32(mediaSsrc));
    storeWord(fci, 1, QelConvertHostToNetwork32(setBitField(0, sequenceNumber, 24, 8)));
    return kFirBytes;
}

bool readFeedback(const uint8_t *body, int32_t bodyLength, uint8_t packetType, uint8_t format, uint16_t *expanded,
                  int32_t capacity, RtcpFeedback *feedback) {
    // APP, RFC 3550 6.7: sender SSRC, then the 4-byte name and the data.
    // Feedback: sender SSRC, media SSRC, then the FCI.
    const bool application = packetType == kRtcpApplication;
    if (bodyLength < 8) return false;
    const int32_t dataStart = application ? 4 : 8;
    feedback->packetType = packetType;
    feedback->format = format;
    feedback->senderSsrc = networkWord(body, 0);
    feedback->mediaSsrc = application ? 0 : networkWord(body, 1);
    feedback->length = bodyLength - dataStart;
    feedback->data = feedback->length > 0 ? body + dataStart : nullptr;
    feedback->sequenceNumbers = nullptr;
    feedback->count = 0;
    if (packetType == kRtcpTransportFeedback && format == kFeedbackGenericNack) {
        feedback->sequenceNumbers = expanded;
        feedback->count = expandNack(body + dataStart, feedback->length, expanded, capacity);
    }
    return true;
}
