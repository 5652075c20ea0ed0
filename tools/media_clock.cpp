/*
 * Reads the system clocks and converts their readings in integer arithmetic: monotonic nanoseconds
 * into RTP units, realtime into 32.32 fixed-point NTP.
 */
#include "media_clock.h"

#include <time.h>

namespace qeltool {

namespace {
constexpr int64_t kNsPerSecond = 1000000000;
constexpr uint64_t kNtpUnixOffset = 2208988800u;  // seconds from 1900 to 1970
}  // namespace

int64_t monotonicNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * kNsPerSecond + now.tv_nsec;
}

uint32_t rtpUnitsAt(int64_t ns, uint32_t clockRate) {
    // Whole seconds are scaled apart from the rest, so that a long uptime cannot overflow the
    // product before the division: 1.5 s at 8000 Hz gives 8000 + 4000.
    const auto seconds = static_cast<uint64_t>(ns / kNsPerSecond);
    const auto rest = static_cast<uint64_t>(ns % kNsPerSecond);
    return static_cast<uint32_t>(seconds * clockRate + rest * clockRate / kNsPerSecond);
}

uint64_t ntpFromRealtime(const timespec &time) {
    const uint64_t seconds = static_cast<uint64_t>(time.tv_sec) + kNtpUnixOffset;
    const uint64_t fraction = (static_cast<uint64_t>(time.tv_nsec) << 32) / kNsPerSecond;
    return (seconds << 32) | fraction;
}

uint64_t ntpNow() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return ntpFromRealtime(now);
}

}  // namespace qeltool
