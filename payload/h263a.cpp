// H.263 payload header in the layout of RFC 2190, modes A (4 bytes), B (8)
// and C (12). Reserved bits are sent as 0 and not read.
#include "payload/bit_layout.h"
#include "payload/h263_modes.h"
#include "qelrtp_rtp.h"

namespace {

constexpr int32_t kH263aLargestHeaderBytes = 12;
constexpr uint8_t kH263aPayloadType = 34;

// The picture options sit in W0 in mode A and in W1 in modes B and C.
struct H263aWords {
    using Record = RtpH263aHeader;
    using F = payload::H263aF;
    using P = payload::H263aP;
    using Common = payload::H263aCommon;
    using ModeAOptions = payload::H263aModeAOptions;
    using GobState = payload::H263aGobState;
    using MotionVectors = payload::H263aMotionVectors;
    using PbFrame = payload::H263aPbFrame;
};

}  // namespace

extern "C" {

int32_t rtpH263aPack(void *buffer, int32_t, RtpPacketInfo *info, RtpH263aHeader *header) {
    payload::packH263<H263aWords>(buffer, *info, *header);
    info->payloadType = kH263aPayloadType;
    return 0;
}

int32_t rtpH263aUnpack(void *buffer, int32_t, RtpPacketInfo *info, RtpH263aHeader *header) {
    return payload::unpackH263<H263aWords>(buffer, *info, *header);
}

int32_t rtpH263aGetHeaderLength(void) { return rtpGetHeaderLength() + kH263aLargestHeaderBytes; }

}  // extern "C"
