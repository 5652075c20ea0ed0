// The SRTP suites as the tool's tests key them: the tool's name for each,
// the length of its inline key, how GStreamer's srtpenc/srtpdec spell it,
// ffmpeg's name for it, and made-up keys in hex and base64.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace tooltest {

struct SrtpSuiteCase {
    const char *name;        // as --srtp-suite and SDP's a=crypto write it
    size_t keyBytes;         // master key and master salt
    const char *gstCipher;   // srtpenc/srtpdec rtp-cipher and rtcp-cipher
    const char *gstAuth;     // rtp-auth; GCM authenticates by itself
    const char *gstRtcpAuth; // rtcp-auth: the 32-bit suite keeps 80 bits on SRTCP (RFC 4568)
    // ffmpeg's name (-srtp_out_suite, a=crypto), null where it has none. Its
    // AES_CM_128_HMAC_SHA1_32 puts a 32-bit tag on SRTCP too; its DTLS name
    // for the suite keeps 80 bits there, as RFC 4568 and the library do.
    const char *ffmpegSuite;
};

inline void PrintTo(const SrtpSuiteCase &c, std::ostream *os) { *os << c.name; }

inline const std::vector<SrtpSuiteCase> &srtpSuites() {
    static const std::vector<SrtpSuiteCase> suites = {
        {"AES_CM_128_HMAC_SHA1_80", 30, "aes-128-icm", "hmac-sha1-80", "hmac-sha1-80", "AES_CM_128_HMAC_SHA1_80"},
        {"AES_CM_128_HMAC_SHA1_32", 30, "aes-128-icm", "hmac-sha1-32", "hmac-sha1-80", "SRTP_AES128_CM_HMAC_SHA1_32"},
        {"AEAD_AES_128_GCM", 28, "aes-128-gcm", "null", "null", nullptr},
        {"AEAD_AES_256_GCM", 44, "aes-256-gcm", "null", "null", nullptr},
    };
    return suites;
}

// A key of `bytes` bytes counting up from `first`: distinct per direction, the same on every run.
inline std::vector<uint8_t> testKey(size_t bytes, uint8_t first) {
    std::vector<uint8_t> key(bytes);
    for (size_t i = 0; i < bytes; i++) key[i] = static_cast<uint8_t>(first + i * 7);
    return key;
}

inline std::string hexOf(const std::vector<uint8_t> &bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (uint8_t byte : bytes) {
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

// Padded base64, as SDP's inline keys are written.
inline std::string base64Of(const std::vector<uint8_t> &bytes) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    for (size_t at = 0; at < bytes.size(); at += 3) {
        const size_t left = bytes.size() - at;
        const uint32_t group = (uint32_t{bytes[at]} << 16) | (left > 1 ? uint32_t{bytes[at + 1]} << 8 : 0) |
                               (left > 2 ? uint32_t{bytes[at + 2]} : 0);
        text += alphabet[(group >> 18) & 63];
        text += alphabet[(group >> 12) & 63];
        text += left > 1 ? alphabet[(group >> 6) & 63] : '=';
        text += left > 2 ? alphabet[group & 63] : '=';
    }
    return text;
}

}  // namespace tooltest
