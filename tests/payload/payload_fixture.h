// Buffers for the payload tests: a received packet copied into a heap block
// of exactly its size, so that AddressSanitizer reports any byte read past
// its end, and a send buffer whose free room holds a known filler.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <random>
#include <vector>

#include "qelrtp.h"

namespace payload_test {

inline constexpr uint8_t kFiller = 0xEE;

// The 12 bytes an RTP read leaves in front of the payload; their content
// does not matter to the payload unpackers.
inline std::vector<uint8_t> withRtpHeader(std::vector<uint8_t> payload) {
    std::vector<uint8_t> packet(12 + payload.size(), 0x80);
    std::copy(payload.begin(), payload.end(), packet.begin() + 12);
    return packet;
}

class ExactPacket {
  public:
    explicit ExactPacket(const std::vector<uint8_t> &bytes)
        : size_(bytes.size()), bytes_(new uint8_t[bytes.size() == 0 ? 1 : bytes.size()]) {
        if (size_ != 0) std::memcpy(bytes_.get(), bytes.data(), size_);
    }
    uint8_t *data() { return bytes_.get(); }
    std::vector<uint8_t> contents() const { return {bytes_.get(), bytes_.get() + size_}; }
    int32_t size() const { return static_cast<int32_t>(size_); }
    // What the RTP read reports for this packet with a header of `rtpHeaderBytes`.
    RtpPacketInfo received(int32_t rtpHeaderBytes = 12) const {
        RtpPacketInfo info{};
        info.dataOffset = rtpHeaderBytes;
        info.length = size();
        return info;
    }

  private:
    size_t size_;
    std::unique_ptr<uint8_t[]> bytes_;
};

// A send buffer filled with kFiller and an info whose dataOffset is where
// the media would begin, with room for every header in front.
struct SendBuffer {
    static constexpr int32_t kMediaOffset = 40;
    uint8_t bytes[64];
    RtpPacketInfo info{};
    SendBuffer() {
        std::memset(bytes, kFiller, sizeof bytes);
        info.dataOffset = kMediaOffset;
        info.length = 777;  // packers leave length to the RTP send
        info.payloadType = 96;
    }
    std::vector<uint8_t> header() const { return {bytes + info.dataOffset, bytes + kMediaOffset}; }
    // True when no byte outside [dataOffset, kMediaOffset) was written.
    bool restUntouched() const {
        for (int32_t k = 0; k < static_cast<int32_t>(sizeof bytes); ++k) {
            if ((k < info.dataOffset || k >= kMediaOffset) && bytes[k] != kFiller) return false;
        }
        return true;
    }
};

// A fixed-seed generator of 32-bit values, for repeatable property tests.
class Random {
  public:
    explicit Random(uint32_t seed) : engine_(seed) {}
    uint32_t operator()() { return static_cast<uint32_t>(engine_()); }

  private:
    std::mt19937 engine_;
};

inline uint32_t mask(uint32_t value, uint32_t width) { return width >= 32 ? value : value & ((1u << width) - 1u); }

// Header words as they go on the wire, most significant byte first.
inline std::vector<uint8_t> bigEndian(std::initializer_list<uint32_t> words) {
    std::vector<uint8_t> bytes;
    for (uint32_t word : words) {
        for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<uint8_t>(word >> shift));
    }
    return bytes;
}

}  // namespace payload_test
