// Where a payload header sits in the caller's buffer, and how its bytes are
// moved: the video header words with the shared word helpers and the core's
// one-word byte-order conversion, the other payloads byte by byte, most
// significant byte first.
#pragma once

#include <cstdint>

#include "qelrtp_types.h"
#include "wire/header_words.h"

namespace payload {

// True when `size` bytes from info.dataOffset on lie inside the packet,
// whose bytes run from 0 to info.length - 1 of the buffer. A negative offset
// or length holds nothing. The sum is taken in 64 bits so that no offset,
// however large, wraps around.
inline bool packetHolds(const RtpPacketInfo &info, int64_t size) {
    return info.dataOffset >= 0 && static_cast<int64_t>(info.length) - info.dataOffset >= size;
}

inline uint8_t *bytesAt(void *buffer, int32_t offset) { return static_cast<uint8_t *>(buffer) + offset; }

// Header words of the video formats. A packer stores each word it built in
// network order; an unpacker turns each word of the header to host order in
// place and keeps the value in hand, so no word is read back.
inline void storeInNetworkOrder(uint8_t *words, int32_t index, uint32_t hostWord) {
    storeWord(words, index, QelConvertHostToNetwork32(hostWord));
}

inline uint32_t peekInHostOrder(const uint8_t *words, int32_t index) {
    return QelConvertHostToNetwork32(loadWord(words, index));
}

inline uint32_t convertToHostInPlace(uint8_t *words, int32_t index) {
    const uint32_t hostWord = peekInHostOrder(words, index);
    storeWord(words, index, hostWord);
    return hostWord;
}

inline void storeBigEndian32(uint8_t *bytes, uint32_t value) {
    bytes[0] = static_cast<uint8_t>(value >> 24);
    bytes[1] = static_cast<uint8_t>(value >> 16);
    bytes[2] = static_cast<uint8_t>(value >> 8);
    bytes[3] = static_cast<uint8_t>(value);
}

inline uint32_t loadBigEndian32(const uint8_t *bytes) {
    return static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
           static_cast<uint32_t>(bytes[2]) << 8 | bytes[3];
}

inline void storeBigEndian16(uint8_t *bytes, uint32_t value) {
    bytes[0] = static_cast<uint8_t>(value >> 8);
    bytes[1] = static_cast<uint8_t>(value);
}

inline uint32_t loadBigEndian16(const uint8_t *bytes) {
    return static_cast<uint32_t>(bytes[0]) << 8 | bytes[1];
}

}  // namespace payload
