// The 4-byte named-event payload (a DTMF digit and its like): event code,
// end flag, volume and duration, most significant byte first.
#include "payload/bit_layout.h"
#include "payload/packet_bytes.h"
#include "qelrtp_rtp.h"

namespace {
constexpr int32_t kEventBytes = 4;
}

extern "C" {

int32_t rtpDtmfEventPack(void *buffer, int32_t, RtpPacketInfo *info, RtpDtmfEvent *header) {
    info->dataOffset -= kEventBytes;
    payload::storeBigEndian32(payload::bytesAt(buffer, info->dataOffset), payload::DtmfEventWord::put(0, *header));
    return 0;
}

int32_t rtpDtmfEventUnpack(void *buffer, int32_t, RtpPacketInfo *info, RtpDtmfEvent *header) {
    if (!payload::packetHolds(*info, kEventBytes)) return RTP_ERROR;
    payload::DtmfEventWord::take(payload::loadBigEndian32(payload::bytesAt(buffer, info->dataOffset)), *header);
    info->dataOffset += kEventBytes;
    return 0;
}

int32_t rtpDtmfEventGetHeaderLength(void) { return rtpGetHeaderLength() + kEventBytes; }

}  // extern "C"
