// H.263 payload header in this library's own layout: the modes, sizes and
// word order of RFC 2190 (A: 4 bytes, B: 8, C: 12), with the picture options
// at bits 15-13 of the first word and 8-bit GOB state and predictors.
#include "payload/bit_layout.h"
#include "payload/packet_bytes.h"
#include "qelrtp_rtp.h"

namespace {

constexpr int32_t kH263LargestHeaderBytes = 12;
constexpr uint8_t kH263PayloadType = 34;

// Words of the header that F and P select: A 1, A with PB frames 1, B 2, C 3.
constexpr int32_t headerWords(bool followsMacroblock, bool pbFrames) {
    return followsMacroblock ? 2 + (pbFrames ? 1 : 0) : 1;
}

}  // namespace

extern "C" {

int32_t rtpH263Pack(void *buffer, int32_t, RtpPacketInfo *info, RtpH263Header *header) {
    // F and P given as other than 0 or 1 choose the words by being nonzero
    // but send only their lowest bit, as the flags of the first word.
    const bool followsMacroblock = header->f != 0;
    const bool pbFrames = header->p != 0;
    const int32_t words = headerWords(followsMacroblock, pbFrames);

    // The words are built from the record before any byte of the buffer is
    // written: W0, then W1 and the PB-frame word W2 of modes B and C; in
    // mode A the PB-frame fields share W0.
    uint32_t first = 0, second = 0, third = 0;
    if (followsMacroblock) {
        first = payload::H263GobState::put(0, *header);
        second = payload::H263MotionVectors::put(0, *header);
        if (pbFrames) third = payload::H263PbFrame::put(0, *header);
    } else if (pbFrames) {
        first = payload::H263PbFrame::put(0, *header);
    }
    first = payload::H263Common::put(first, *header);

    info->dataOffset -= 4 * words;
    uint8_t *at = payload::bytesAt(buffer, info->dataOffset);
    payload::storeInNetworkOrder(at, 0, first);
    if (followsMacroblock) {
        payload::storeInNetworkOrder(at, 1, second);
        if (pbFrames) payload::storeInNetworkOrder(at, 2, third);
    }
    info->payloadType = kH263PayloadType;
    return 0;
}

int32_t rtpH263Unpack(void *buffer, int32_t, RtpPacketInfo *info, RtpH263Header *header) {
    if (!payload::packetHolds(*info, 4)) return RTP_ERROR;
    uint8_t *at = payload::bytesAt(buffer, info->dataOffset);
    // The mode is known from the first word before anything is converted, so
    // a packet too short for its mode is refused with the buffer untouched.
    const uint32_t first = payload::peekInHostOrder(at, 0);
    const bool followsMacroblock = payload::H263F::get(first) != 0;
    const bool pbFrames = payload::H263P::get(first) != 0;
    const int32_t words = headerWords(followsMacroblock, pbFrames);
    if (!payload::packetHolds(*info, 4 * words)) return RTP_ERROR;

    storeWord(at, 0, first);
    const uint32_t second = followsMacroblock ? payload::convertToHostInPlace(at, 1) : 0;
    // The PB-frame word is the header's last: W0 of mode A, W2 of mode C.
    const uint32_t pbFrame = !pbFrames ? 0 : followsMacroblock ? payload::convertToHostInPlace(at, 2) : first;

    payload::H263Common::take(first, *header);
    if (followsMacroblock) {
        payload::H263GobState::take(first, *header);
        payload::H263MotionVectors::take(second, *header);
    }
    if (pbFrames) payload::H263PbFrame::take(pbFrame, *header);
    info->dataOffset += 4 * words;
    return 0;
}

int32_t rtpH263GetHeaderLength(void) { return rtpGetHeaderLength() + kH263LargestHeaderBytes; }

}  // extern "C"
