// The 4-byte H.261 payload header. A packet that begins with a GOB header
// (GOBN 0) carries no macroblock address, quantizer or motion vector data.
#include "payload/bit_layout.h"
#include "payload/packet_bytes.h"
#include "qelrtp_rtp.h"

namespace {
constexpr int32_t kH261HeaderBytes = 4;
constexpr uint8_t kH261PayloadType = 31;
}  // namespace

extern "C" {

int32_t rtpH261Pack(void *buffer, int32_t, RtpPacketInfo *info, RtpH261Header *header) {
    info->dataOffset -= kH261HeaderBytes;
    uint32_t word = payload::H261Always::put(0, *header);
    if (header->gobn != 0) word = payload::H261GobState::put(word, *header);
    payload::storeInNetworkOrder(payload::bytesAt(buffer, info->dataOffset), 0, word);
    info->payloadType = kH261PayloadType;
    return 0;
}

int32_t rtpH261Unpack(void *buffer, int32_t, RtpPacketInfo *info, RtpH261Header *header) {
    if (!payload::packetHolds(*info, kH261HeaderBytes)) return RTP_ERROR;
    const uint32_t word = payload::convertToHostInPlace(payload::bytesAt(buffer, info->dataOffset), 0);
    payload::H261Always::take(word, *header);
    payload::H261GobState::take(word, *header);
    info->dataOffset += kH261HeaderBytes;
    return 0;
}

int32_t rtpH261GetHeaderLength(void) { return rtpGetHeaderLength() + kH261HeaderBytes; }

}  // extern "C"
