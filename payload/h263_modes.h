// The modes that both H.263 payload layouts share. F and P select the words
// of the header: mode A 1 (with or without PB frames), B 2, C 3. A layout
// names the parts of its words:
//   Record         the header record
//   F, P           the mode flags, in W0
//   Common         W0 of every mode (F and P among it)
//   ModeAOptions   W0 of mode A only (NoFields where there are none)
//   GobState       W0 of modes B and C
//   MotionVectors  W1 of modes B and C
//   PbFrame        the PB-frame word: W0 of mode A, W2 of mode C
#pragma once

#include <cstdint>

#include "payload/packet_bytes.h"
#include "qelrtp_rtp.h"

namespace payload {

// A part of a word that carries no field.
struct NoFields {
    template <typename Record>
    static constexpr uint32_t put(uint32_t word, const Record &) {
        return word;
    }
    template <typename Record>
    static constexpr void take(uint32_t, Record &) {}
};

constexpr int32_t h263HeaderWords(bool followsMacroblock, bool pbFrames) {
    return followsMacroblock ? 2 + (pbFrames ? 1 : 0) : 1;
}

// Writes the header of `header`'s mode in front of info.dataOffset and moves
// the offset back over it.
template <typename Words>
void packH263(void *buffer, RtpPacketInfo &info, const typename Words::Record &header) {
    // F and P given as other than 0 or 1 choose the words by being nonzero
    // but send only their lowest bit, as the flags of the first word.
    const bool followsMacroblock = header.f != 0;
    const bool pbFrames = header.p != 0;
    const int32_t words = h263HeaderWords(followsMacroblock, pbFrames);

    // The words are built from the record before any byte of the buffer is
    // written: W0, then W1 and the PB-frame word W2 of modes B and C; in
    // mode A the PB-frame fields share W0.
    uint32_t first = 0, second = 0, third = 0;
    if (followsMacroblock) {
        first = Words::GobState::put(0, header);
        second = Words::MotionVectors::put(0, header);
        if (pbFrames) third = Words::PbFrame::put(0, header);
    } else {
        if (pbFrames) first = Words::PbFrame::put(0, header);
        first = Words::ModeAOptions::put(first, header);
    }
    first = Words::Common::put(first, header);

    info.dataOffset -= 4 * words;
    uint8_t *at = bytesAt(buffer, info.dataOffset);
    storeInNetworkOrder(at, 0, first);
    if (followsMacroblock) {
        storeInNetworkOrder(at, 1, second);
        if (pbFrames) storeInNetworkOrder(at, 2, third);
    }
}

// Reads the header at info.dataOffset into `header`, its words turned to
// host order in place, and moves the offset past it; RTP_ERROR when the
// packet is too short for the header's mode.
template <typename Words>
int32_t unpackH263(void *buffer, RtpPacketInfo &info, typename Words::Record &header) {
    if (!packetHolds(info, 4)) return RTP_ERROR;
    uint8_t *at = bytesAt(buffer, info.dataOffset);
    // The mode is known from the first word before anything is converted, so
    // a packet too short for its mode is refused with the buffer untouched.
    const uint32_t first = peekInHostOrder(at, 0);
    const bool followsMacroblock = Words::F::get(first) != 0;
    const bool pbFrames = Words::P::get(first) != 0;
    const int32_t words = h263HeaderWords(followsMacroblock, pbFrames);
    if (!packetHolds(info, 4 * words)) return RTP_ERROR;

    storeWord(at, 0, first);
    const uint32_t second = followsMacroblock ? convertToHostInPlace(at, 1) : 0;
    // The PB-frame word is the header's last: W0 of mode A, W2 of mode C.
    const uint32_t pbFrame = !pbFrames ? 0 : followsMacroblock ? convertToHostInPlace(at, 2) : first;

    Words::Common::take(first, header);
    if (followsMacroblock) {
        Words::GobState::take(first, header);
        Words::MotionVectors::take(second, header);
    } else {
        Words::ModeAOptions::take(first, header);
    }
    if (pbFrames) Words::PbFrame::take(pbFrame, header);
    info.dataOffset += 4 * words;
    return 0;
}

}  // namespace payload
