// DTMF digits as RFC 2833 telephone events: the digit codes and the packets
// that carry one digit (a start packet with the marker, continuations, and
// three end packets, as receivers expect for robustness against loss).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qeltool {

// Event code of a digit 0-9, *, #, A-D; nothing for any other character.
std::optional<uint8_t> dtmfEventCode(char digit);
// The digit of an event code 0-15; '?' for other codes.
char dtmfDigit(uint32_t eventCode);
// The first character that is not a DTMF digit, or nothing.
std::optional<char> firstInvalidDigit(const std::string &digits);

// One packet of a digit's event.
struct DtmfPacket {
    bool marker;        // the first packet of the event
    bool end;           // one of the three end packets
    uint16_t duration;  // in RTP timestamp units, counted from the event's start
};

// The packets of one digit, one per frame slot of the stream's packet time:
// about 100 ms of tone, then the end packets.
class DtmfEventPlan {
public:
    static constexpr uint32_t kToneMs = 100;
    static constexpr uint32_t kEndPackets = 3;
    static constexpr uint8_t kVolume = 10;  // -10 dBm0

    explicit DtmfEventPlan(uint32_t frameMs) : toneFrames_((kToneMs + frameMs - 1) / frameMs) {}
    uint32_t frames() const { return toneFrames_ + kEndPackets; }
    // The packet of frame slot index 0 .. frames() - 1 of the event.
    DtmfPacket packet(uint32_t index, uint32_t timestampsPerFrame) const;

private:
    uint32_t toneFrames_;
};

}  // namespace qeltool
