// Header words: the RTP, RTCP and video payload headers are handled as
// 32-bit words in host order, their fields as bit ranges counted from the
// least significant bit. Buffers may be unaligned, so words are loaded and
// stored with memcpy (one instruction on the targets we build for).
#pragma once

#include <cstdint>
#include <cstring>

#include "core/qel_core.h"

// `word` with the `width` bits at `position` replaced by the low `width` bits of `value`.
constexpr uint32_t setBitField(uint32_t word, uint32_t value, uint32_t position, uint32_t width) {
    const uint32_t mask = (width >= 32 ? 0xFFFFFFFFu : ((1u << width) - 1u)) << position;
    return (word & ~mask) | ((value << position) & mask);
}

// The `width` bits of `word` at `position`, shifted down, without sign.
constexpr uint32_t getBitField(uint32_t word, uint32_t position, uint32_t width) {
    return (word >> position) & (width >= 32 ? 0xFFFFFFFFu : ((1u << width) - 1u));
}

inline uint32_t loadWord(const void *words, int32_t index) {
    uint32_t word;
    std::memcpy(&word, static_cast<const uint8_t *>(words) + 4 * static_cast<intptr_t>(index), sizeof word);
    return word;
}

inline void storeWord(void *words, int32_t index, uint32_t word) {
    std::memcpy(static_cast<uint8_t *>(words) + 4 * static_cast<intptr_t>(index), &word, sizeof word);
}

// Converts words start .. start + count - 1 in place; a count of 0 or less converts nothing.
inline void hostToNetworkWords(void *words, int32_t start, int32_t count) {
    for (int32_t i = start; i < start + count; ++i) storeWord(words, i, QelConvertHostToNetwork32(loadWord(words, i)));
}

inline void networkToHostWords(void *words, int32_t start, int32_t count) {
    for (int32_t i = start; i < start + count; ++i) storeWord(words, i, QelConvertHostToNetwork32(loadWord(words, i)));
}
