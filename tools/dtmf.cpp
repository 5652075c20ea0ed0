/*
 * Translates between DTMF characters and event codes through one string whose positions are the
 * codes, and derives each packet of a digit from its index alone.
 */
#include "dtmf.h"

#include <algorithm>
#include <cstring>

namespace qeltool {

namespace {
constexpr char kDigits[] = "0123456789*#ABCD";
}

std::optional<uint8_t> dtmfEventCode(char digit) {
    // strchr also finds the string's closing null, which would pass as code 16.
    if (digit == '\0') return std::nullopt;
    const char upper = (digit >= 'a' && digit <= 'd') ? static_cast<char>(digit - 'a' + 'A') : digit;
    const char *found = std::strchr(kDigits, upper);
    if (found == nullptr) return std::nullopt;
    return static_cast<uint8_t>(found - kDigits);
}

char dtmfDigit(uint32_t eventCode) { return eventCode < sizeof kDigits - 1 ? kDigits[eventCode] : '?'; }

std::optional<char> firstInvalidDigit(const std::string &digits) {
    const auto bad = std::find_if(digits.begin(), digits.end(), [](char c) { return !dtmfEventCode(c); });
    if (bad == digits.end()) return std::nullopt;
    return *bad;
}

// With 20 ms frames of 160 ticks there are 5 tone frames: index 0 has the marker and duration 160,
// index 4 has 800, and 5 to 7 are end packets that stay at 800.
DtmfPacket DtmfEventPlan::packet(uint32_t index, uint32_t timestampsPerFrame) const {
    // The end packets repeat the final duration; continuations grow by a frame each.
    const uint32_t frames = std::min(index + 1, toneFrames_);
    return DtmfPacket{index == 0, index >= toneFrames_, static_cast<uint16_t>(frames * timestampsPerFrame)};
}

}  // namespace qeltool
