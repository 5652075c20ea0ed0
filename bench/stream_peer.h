// The far end of a receive path: a stream as a live source sends it
// (version 2, PCMA, another SSRC), each packet one sequence number and 160
// timestamp units after the one before, so that the RTCP accounting takes
// the path of a valid source. Every packet is 172 bytes: the 12-byte header
// and 160 bytes of media.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace bench {

// A packet as a peer sends it; sending overwrites the header in front of
// the media.
struct Packet {
    static constexpr int32_t kHeaderBytes = 12;
    static constexpr int32_t kStreamBytes = 172;
    Packet() {
        std::memset(bytes, 0x5A, sizeof bytes);
        const uint8_t header[kHeaderBytes] = {0x80, 0x08, 0x12, 0x34, 0, 0, 0x10, 0, 0x11, 0x22, 0x33, 0x44};
        std::memcpy(bytes, header, sizeof header);
    }
    alignas(8) uint8_t bytes[1500];
};

class StreamPeer {
public:
    // Sends through `connected`, a UDP socket connected to the receiving
    // end, and closes it at the end.
    explicit StreamPeer(int connected) : handle_(connected) {}
    ~StreamPeer() { close(handle_); }
    StreamPeer(const StreamPeer &) = delete;
    StreamPeer &operator=(const StreamPeer &) = delete;

    // Sends the next `count` packets of the stream; a failed send ends the program.
    void send(int count) {
        for (int i = 0; i < count; ++i) {
            ++sequence_;
            timestamp_ += 160;
            uint8_t *header = packet_.bytes;
            header[2] = static_cast<uint8_t>(sequence_ >> 8);
            header[3] = static_cast<uint8_t>(sequence_);
            for (int byte = 0; byte < 4; ++byte) header[4 + byte] = static_cast<uint8_t>(timestamp_ >> (24 - 8 * byte));
            if (write(handle_, packet_.bytes, Packet::kStreamBytes) != Packet::kStreamBytes) std::exit(1);
        }
    }

private:
    int handle_;
    Packet packet_;
    uint16_t sequence_ = 0;
    uint32_t timestamp_ = 0;
};

}  // namespace bench
