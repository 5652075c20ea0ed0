// The byte format of the playout fuzz target's inputs, shared with the
// program that writes its seeds: five bytes of settings, then operations,
// each a put of one packet or a get, with the media clock's advance before
// it. Any byte string decodes; a short last operation is ignored.
//
//   settings: capacity - 1 (mod 32), maxPayloadSize - 1, delay (2 bytes,
//             little end first), payload type + 1 (mod 129, 0 is "any")
//   put:      0bMSS0_xxx0 (S: one of four SSRCs, M: marker), sequence (2),
//             timestamp (4), payload type, payload length, advance (2)
//   get:      0bxxxx_xxx1, advance (2)
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "qelrtp.h"

namespace playout_script {

inline constexpr size_t kSettingsSize = 5;
inline constexpr size_t kPutSize = 13;
inline constexpr size_t kGetSize = 3;
inline constexpr uint32_t kSsrcs[4] = {0x11110000, 0x22220000, 0x33330000, 0x44440000};

struct Operation {
    bool isPut;
    uint32_t advance;
    RtpPacketInfo packet;  // sequence number, timestamp, SSRC, marker, payload type
    int32_t payloadLength;
};

inline RtpPlayoutConfig decodeSettings(const uint8_t *bytes) {
    RtpPlayoutConfig config{};
    config.capacity = 1 + bytes[0] % 32;
    config.maxPayloadSize = 1 + bytes[1];
    config.delay = static_cast<uint32_t>(bytes[2] | bytes[3] << 8);
    config.payloadType = bytes[4] % 129 - 1;
    return config;
}

// Decodes the operation at *offset and moves past it; false at the end.
inline bool decodeOperation(const uint8_t *bytes, size_t size, size_t *offset, Operation *operation) {
    const size_t at = *offset;
    if (at >= size) return false;
    const uint8_t code = bytes[at];
    operation->isPut = (code & 1) == 0;
    const size_t length = operation->isPut ? kPutSize : kGetSize;
    if (size - at < length) return false;
    const uint8_t *field = bytes + at + 1;
    if (operation->isPut) {
        RtpPacketInfo &packet = operation->packet;
        packet = RtpPacketInfo{};
        packet.ssrc = kSsrcs[(code >> 5) & 3];
        packet.marker = code >> 7;
        packet.sequenceNumber = static_cast<uint16_t>(field[0] << 8 | field[1]);
        packet.timestamp = static_cast<uint32_t>(field[2]) << 24 | static_cast<uint32_t>(field[3]) << 16 |
                           static_cast<uint32_t>(field[4]) << 8 | field[5];
        packet.payloadType = field[6] & 0x7F;
        operation->payloadLength = field[7];
        field += 8;
    }
    operation->advance = static_cast<uint32_t>(field[0] | field[1] << 8);
    *offset = at + length;
    return true;
}

// The writing side, for seeds.
inline void encodeSettings(std::vector<uint8_t> &out, int32_t capacity, int32_t maxPayloadSize, uint16_t delay,
                           int32_t payloadType) {
    out.push_back(static_cast<uint8_t>(capacity - 1));
    out.push_back(static_cast<uint8_t>(maxPayloadSize - 1));
    out.push_back(static_cast<uint8_t>(delay & 0xFF));
    out.push_back(static_cast<uint8_t>(delay >> 8));
    out.push_back(static_cast<uint8_t>(payloadType + 1));
}

inline void encodeAdvance(std::vector<uint8_t> &out, uint16_t advance) {
    out.push_back(static_cast<uint8_t>(advance & 0xFF));
    out.push_back(static_cast<uint8_t>(advance >> 8));
}

inline void encodePut(std::vector<uint8_t> &out, int32_t ssrcIndex, uint16_t sequence, uint32_t timestamp,
                      uint8_t payloadType, uint8_t length, uint16_t advance, bool marker = false) {
    out.push_back(static_cast<uint8_t>((marker ? 0x80 : 0) | (ssrcIndex & 3) << 5));
    out.push_back(static_cast<uint8_t>(sequence >> 8));
    out.push_back(static_cast<uint8_t>(sequence & 0xFF));
    for (int32_t shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(timestamp >> shift));
    out.push_back(payloadType);
    out.push_back(length);
    encodeAdvance(out, advance);
}

inline void encodeGet(std::vector<uint8_t> &out, uint16_t advance) {
    out.push_back(1);
    encodeAdvance(out, advance);
}

}  // namespace playout_script
