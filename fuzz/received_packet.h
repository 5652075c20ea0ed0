// What every fuzz target starts from: a datagram as the receive path holds
// it, in heap memory of exactly its size, so that AddressSanitizer stops
// at the first byte read or written past the packet.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/qel_core.h"
#include "qelrtp.h"
#include "wire/header_words.h"

// Stops the fuzzer with a message when a property that must hold does not.
#define FUZZ_REQUIRE(condition)                                                   \
    do {                                                                          \
        if (!(condition)) {                                                       \
            std::fprintf(stderr, "%s:%d: %s does not hold\n", __FILE__, __LINE__, \
                         #condition);                                             \
            std::abort();                                                         \
        }                                                                         \
    } while (0)

// Datagrams longer than this cannot reach the library: the largest UDP
// payload, which the RTCP reader takes whole.
inline constexpr size_t kLargestDatagram = kQelLargestDatagramBytes;

class ReceivedPacket {
public:
    ReceivedPacket(const uint8_t *data, size_t size)
        : bytes_(new uint8_t[size == 0 ? 1 : size]), size_(static_cast<int32_t>(size)) {
        if (size != 0) std::memcpy(bytes_.get(), data, size);
    }
    uint8_t *data() { return bytes_.get(); }
    int32_t size() const { return size_; }

private:
    std::unique_ptr<uint8_t[]> bytes_;
    int32_t size_;
};

// The RTP receive path after the socket: rtpRead turns the three fixed
// header words to host order, refuses a datagram shorter than the fixed
// header, and hands the rest to rtpUnpack. Returns rtpUnpack's result, or -1.
inline int32_t receiveRtp(ReceivedPacket &packet, RtpPacketInfo *info) {
    info->length = packet.size();
    if (packet.size() < 12) return RTP_ERROR;
    networkToHostWords(packet.data(), 0, 3);
    return rtpUnpack(nullptr, packet.data(), packet.size(), info);
}

template <typename Header>
using Unpacker = int32_t (*)(void *buffer, int32_t len, RtpPacketInfo *info, Header *header);

// The receive path followed by one payload unpacker. The unpacker may refuse
// a packet too short for its header; a header it accepts lies wholly inside
// the packet, and it moves the start of the media past it.
template <typename Header>
int32_t receiveAndUnpack(ReceivedPacket &packet, Unpacker<Header> unpack, Header *header, RtpPacketInfo *info) {
    if (receiveRtp(packet, info) != 0) return RTP_ERROR;
    const int32_t offsetBefore = info->dataOffset;
    const int32_t lengthBefore = info->length;
    const int32_t result = unpack(packet.data(), packet.size(), info, header);
    if (result == 0) FUZZ_REQUIRE(info->dataOffset >= offsetBefore && info->dataOffset <= lengthBefore);
    return result;
}
