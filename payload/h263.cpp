// H.263 payload header in this library's own layout: the modes, sizes and
// word order of RFC 2190 (A: 4 bytes, B: 8, C: 12), with the picture options
// at bits 15-13 of the first word and 8-bit GOB state and predictors.
#include "payload/bit_layout.h"
#include "payload/h263_modes.h"
#include "qelrtp_rtp.h"

namespace {

constexpr int32_t kH263LargestHeaderBytes = 12;
constexpr uint8_t kH263PayloadType = 34;

// Mode A carries nothing in W0 beyond the common fields and the PB-frame
// word: the picture options are common to every mode here.
struct H263Words {
    using Record = RtpH263Header;
    using F = payload::H263F;
    using P = payload::H263P;
    using Common = payload::H263Common;
    using ModeAOptions = payload::NoFields;
    using GobState = payload::H263GobState;
    using MotionVectors = payload::H263MotionVectors;
    using PbFrame = payload::H263PbFrame;
};

}  // namespace

extern "C" {

int32_t rtpH263Pack(void *buffer, int32_t, RtpPacketInfo *info, RtpH263Header *header) {
    payload::packH263<H263Words>(buffer, *info, *header);
    info->payloadType = kH263PayloadType;
    return 0;
}

int32_t rtpH263Unpack(void *buffer, int32_t, RtpPacketInfo *info, RtpH263Header *header) {
    return payload::unpackH263<H263Words>(buffer, *info, *header);
}

int32_t rtpH263GetHeaderLength(void) { return rtpGetHeaderLength() + kH263LargestHeaderBytes; }

}  // extern "C"
