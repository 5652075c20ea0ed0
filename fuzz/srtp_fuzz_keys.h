// The keys the unprotect fuzz target receives with and the seed generator
// protects with, and how an input names its suite and kind of packet: the
// first byte, then the datagram.
#pragma once

#include <cstdint>

#include "qelrtp_srtp.h"

inline constexpr uint8_t kFuzzSrtpKey[44] = {
    0xE1, 0xF9, 0x7A, 0x0D, 0x3E, 0x01, 0x8B, 0xE0, 0xD6, 0x4F, 0xA3, 0x2C, 0x06, 0xDE, 0x41,
    0x39, 0x0E, 0xC6, 0x75, 0xAD, 0x49, 0x8A, 0xFE, 0xEB, 0xB6, 0x96, 0x0B, 0x3A, 0xAB, 0xE6,
    0x5A, 0x71, 0x19, 0x0C, 0x93, 0x27, 0x44, 0xB8, 0x2F, 0x60, 0xD5, 0x1E, 0x87, 0x3C};

// Bit 2 of the first byte: RTCP rather than RTP; bits 0 and 1: the suite less one.
inline constexpr uint8_t kFuzzSrtcpBit = 0x04;

inline int32_t fuzzSuite(uint8_t selector) { return 1 + (selector & 0x03); }

inline RtpSrtpKeys fuzzSrtpKeys(int32_t suite) {
    const int32_t length = suite == RTP_SRTP_AEAD_AES_128_GCM ? 28 : suite == RTP_SRTP_AEAD_AES_256_GCM ? 44 : 30;
    return RtpSrtpKeys{suite, kFuzzSrtpKey, length, kFuzzSrtpKey, length};
}
