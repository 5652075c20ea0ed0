// The tone payload: modulation, T flag, volume and duration, then one 16-bit
// slot per frequency, the list completed to a whole 32-bit word. Received
// frequencies stay in the buffer and are read one slot at a time.
#include "payload/bit_layout.h"
#include "payload/packet_bytes.h"

namespace {
constexpr int32_t kToneHeadBytes = 4;
constexpr int32_t kSlotBytes = 2;
}  // namespace

extern "C" {

int32_t rtpDtmfTonesPack(void *buffer, int32_t, RtpPacketInfo *info, RtpDtmfTones *header) {
    const uint32_t headerBytes = 4 + 4 * ((header->count + 1) / 2);
    info->dataOffset -= static_cast<int32_t>(headerBytes);
    uint8_t *bytes = payload::bytesAt(buffer, info->dataOffset);
    payload::storeBigEndian32(bytes, payload::DtmfTonesWord::put(0, *header));
    // With an odd count the completing slot keeps what the buffer held.
    for (uint32_t k = 0; k < header->count; ++k) {
        payload::storeBigEndian16(bytes + kToneHeadBytes + kSlotBytes * k,
                                  setBitField(0, header->frequencies[k], payload::kToneFrequencyPosition,
                                              payload::kToneFrequencyWidth));
    }
    return 0;
}

int32_t rtpDtmfTonesUnpack(void *buffer, int32_t, RtpPacketInfo *info, RtpDtmfTones *header) {
    if (!payload::packetHolds(*info, kToneHeadBytes)) return RTP_ERROR;
    payload::DtmfTonesWord::take(payload::loadBigEndian32(payload::bytesAt(buffer, info->dataOffset)), *header);
    info->dataOffset += kToneHeadBytes;
    // The count is that of the whole slots really behind the tone head, so a
    // CSRC list or a header extension in front does not inflate it. Callers
    // find it in info->length as well as in the record.
    const int32_t slots = (info->length - info->dataOffset) / kSlotBytes;
    info->length = slots;
    header->count = static_cast<uint32_t>(slots);
    return 0;
}

int32_t rtpDtmfTonesGetByIndex(void *buffer, uint32_t index, RtpPacketInfo *info, RtpDtmfTones *header,
                               uint16_t *frequency) {
    // After unpacking, info->length and header->count both hold the slots in
    // the packet; a count changed in the record alone cannot widen the reach.
    if (index >= header->count || info->length < 0 || index >= static_cast<uint32_t>(info->length) ||
        info->dataOffset < 0) {
        return RTP_ERROR_OUT_OF_RANGE;
    }
    const uint8_t *slot = payload::bytesAt(buffer, info->dataOffset) + static_cast<uint64_t>(kSlotBytes) * index;
    *frequency = static_cast<uint16_t>(
        getBitField(payload::loadBigEndian16(slot), payload::kToneFrequencyPosition, payload::kToneFrequencyWidth));
    return 0;
}

}  // extern "C"
