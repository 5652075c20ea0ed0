// The wire layouts of the payload headers, each written once: a field names
// the record member and the bits it occupies, a layout lists the fields that
// share one word. Packer and unpacker of a format both go through the same
// layout, so what is written and what is read cannot drift apart.
//
// Positions count from the least significant bit of the word in host order,
// as setBitField and getBitField do. Byte-wise payloads (telephone events,
// tones, camera control) use the same description on a 32-, 16- or 8-bit
// value that is then moved byte by byte, most significant byte first.
#pragma once

#include <cstdint>
#include <type_traits>

#include "qelrtp_payload.h"
#include "wire/header_words.h"

namespace payload {

// One record member and its bits. Only the low `Width` bits of the member
// are written; reading stores the bits without sign extension.
template <auto Member, uint32_t Position, uint32_t Width>
struct Field {
    static_assert(Width >= 1 && Position + Width <= 32, "a field lies inside its word");
    static constexpr uint32_t kMask = setBitField(0, 0xFFFFFFFFu, Position, Width);
    template <typename Record>
    static constexpr uint32_t put(uint32_t word, const Record &record) {
        return setBitField(word, static_cast<uint32_t>(record.*Member), Position, Width);
    }
    static constexpr uint32_t get(uint32_t word) { return getBitField(word, Position, Width); }
    template <typename Record>
    static constexpr void take(uint32_t word, Record &record) {
        using Member_t = std::remove_reference_t<decltype(record.*Member)>;
        record.*Member = static_cast<Member_t>(get(word));
    }
};

// The fields that travel together in one word.
template <typename... Fields>
struct Layout {
    static constexpr uint32_t kMask = (Fields::kMask | ...);
    static_assert((__builtin_popcount(Fields::kMask) + ...) == __builtin_popcount(kMask),
                  "the fields of a word do not overlap");

    // `word` with the layout's bits replaced by the record's fields. The
    // fields are disjoint, so each is cut to its place on its own and the
    // results are merged at once rather than one after the other.
    template <typename Record>
    static constexpr uint32_t put(uint32_t word, const Record &record) {
        return (word & ~kMask) | (Fields::put(0, record) | ...);
    }
    template <typename Record>
    static constexpr void take(uint32_t word, Record &record) {
        (Fields::take(word, record), ...);
    }
};

// ---- Telephone event: one 32-bit value, bit 22 (R) stays 0 ----------------

using DtmfEventWord = Layout<Field<&RtpDtmfEvent::event, 24, 8>,
                             Field<&RtpDtmfEvent::end, 23, 1>,
                             Field<&RtpDtmfEvent::volume, 16, 6>,
                             Field<&RtpDtmfEvent::duration, 0, 16>>;

// ---- Telephone tones: a 32-bit head, then 16-bit frequency slots ---------

using DtmfTonesWord = Layout<Field<&RtpDtmfTones::modulation, 23, 9>,
                             Field<&RtpDtmfTones::t, 22, 1>,
                             Field<&RtpDtmfTones::volume, 16, 6>,
                             Field<&RtpDtmfTones::duration, 0, 16>>;

// Bits 15-12 of a slot are reserved: sent as 0, dropped on receipt.
inline constexpr uint32_t kToneFrequencyPosition = 0;
inline constexpr uint32_t kToneFrequencyWidth = 12;

// ---- H.261: one word ------------------------------------------------------

// Present in every header.
using H261Always = Layout<Field<&RtpH261Header::sbit, 29, 3>,
                          Field<&RtpH261Header::ebit, 26, 3>,
                          Field<&RtpH261Header::i, 25, 1>,
                          Field<&RtpH261Header::v, 24, 1>>;
// Sent only when the packet does not begin with a GOB header (GOBN nonzero).
using H261GobState = Layout<Field<&RtpH261Header::gobn, 20, 4>,
                            Field<&RtpH261Header::mbap, 15, 5>,
                            Field<&RtpH261Header::quant, 10, 5>,
                            Field<&RtpH261Header::hmvd, 5, 5>,
                            Field<&RtpH261Header::vmvd, 0, 5>>;

// ---- H.263, this library's own layout -------------------------------------

using H263F = Field<&RtpH263Header::f, 31, 1>;
using H263P = Field<&RtpH263Header::p, 30, 1>;
// W0 of every mode.
using H263Common = Layout<H263F, H263P,
                          Field<&RtpH263Header::sbit, 27, 3>,
                          Field<&RtpH263Header::ebit, 24, 3>,
                          Field<&RtpH263Header::src, 21, 3>,
                          Field<&RtpH263Header::i, 15, 1>,
                          Field<&RtpH263Header::u, 14, 1>,
                          Field<&RtpH263Header::s, 13, 1>>;
// W0 of modes B and C.
using H263GobState = Layout<Field<&RtpH263Header::quant, 16, 5>,
                            Field<&RtpH263Header::gobn, 8, 5>,
                            Field<&RtpH263Header::mba, 0, 8>>;
// W1 of modes B and C.
using H263MotionVectors = Layout<Field<&RtpH263Header::hmv1, 24, 8>,
                                 Field<&RtpH263Header::vmv1, 16, 8>,
                                 Field<&RtpH263Header::hmv2, 8, 8>,
                                 Field<&RtpH263Header::vmv2, 0, 8>>;
// The PB-frame word: W0 of mode A, W2 of mode C.
using H263PbFrame = Layout<Field<&RtpH263Header::dbq, 11, 2>,
                           Field<&RtpH263Header::trb, 8, 3>,
                           Field<&RtpH263Header::tr, 0, 8>>;

// ---- H.263, RFC 2190 layout -----------------------------------------------

using H263aF = Field<&RtpH263aHeader::f, 31, 1>;
using H263aP = Field<&RtpH263aHeader::p, 30, 1>;
// W0 of every mode.
using H263aCommon = Layout<H263aF, H263aP,
                           Field<&RtpH263aHeader::sbit, 27, 3>,
                           Field<&RtpH263aHeader::ebit, 24, 3>,
                           Field<&RtpH263aHeader::src, 21, 3>>;
// W0 of mode A: the picture options.
using H263aModeAOptions = Layout<Field<&RtpH263aHeader::i, 20, 1>,
                                 Field<&RtpH263aHeader::u, 19, 1>,
                                 Field<&RtpH263aHeader::s, 18, 1>,
                                 Field<&RtpH263aHeader::a, 17, 1>>;
// W0 of modes B and C; bits 1-0 are reserved.
using H263aGobState = Layout<Field<&RtpH263aHeader::quant, 16, 5>,
                             Field<&RtpH263aHeader::gobn, 11, 5>,
                             Field<&RtpH263aHeader::mba, 2, 9>>;
// W1 of modes B and C: the picture options, then the predictors.
using H263aMotionVectors = Layout<Field<&RtpH263aHeader::i, 31, 1>,
                                  Field<&RtpH263aHeader::u, 30, 1>,
                                  Field<&RtpH263aHeader::s, 29, 1>,
                                  Field<&RtpH263aHeader::a, 28, 1>,
                                  Field<&RtpH263aHeader::hmv1, 21, 7>,
                                  Field<&RtpH263aHeader::vmv1, 14, 7>,
                                  Field<&RtpH263aHeader::hmv2, 7, 7>,
                                  Field<&RtpH263aHeader::vmv2, 0, 7>>;
// The PB-frame word: W0 of mode A, W2 of mode C; bits 31-13 of W2 are reserved.
using H263aPbFrame = Layout<Field<&RtpH263aHeader::dbq, 11, 2>,
                            Field<&RtpH263aHeader::trb, 8, 3>,
                            Field<&RtpH263aHeader::tr, 0, 8>>;

// ---- Far-end camera control: byte 1 (and byte 2 of START ACTION) ----------

// START, CONTINUE and STOP ACTION.
using CameraMotionByte = Layout<Field<&RtpAnnexQMessage::pan, 6, 2>,
                                Field<&RtpAnnexQMessage::tilt, 4, 2>,
                                Field<&RtpAnnexQMessage::zoom, 2, 2>,
                                Field<&RtpAnnexQMessage::focus, 0, 2>>;
// Byte 2 of START ACTION; bits 7-4 are 0.
using CameraTimeoutByte = Layout<Field<&RtpAnnexQMessage::timeout, 0, 4>>;
// SELECT VIDEO SOURCE and VIDEO SOURCE SWITCHED; bits 3-2 are 0.
using CameraVideoSourceByte = Layout<Field<&RtpAnnexQMessage::videoSource, 4, 4>,
                                     Field<&RtpAnnexQMessage::m1, 1, 1>,
                                     Field<&RtpAnnexQMessage::m0, 0, 1>>;
// STORE AS PRESET and ACTIVATE PRESET; bits 3-0 are 0.
using CameraPresetByte = Layout<Field<&RtpAnnexQMessage::preset, 4, 4>>;

}  // namespace payload
