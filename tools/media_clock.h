// Clocks the tool reads: a monotonic one that paces sending and stamps
// arrivals, and the wall clock in NTP form for RTCP processing.
#pragma once

#include <cstdint>
#include <ctime>

namespace qeltool {

// Nanoseconds of the monotonic clock.
int64_t monotonicNs();

// A monotonic time converted to RTP timestamp units of a clock of clockRate Hz,
// cut to 32 bits as RTP timestamps are.
uint32_t rtpUnitsAt(int64_t ns, uint32_t clockRate);

// Now as a 64-bit NTP time: seconds since 1900 in the high 32 bits.
uint64_t ntpNow();
// A CLOCK_REALTIME reading as a 64-bit NTP time.
uint64_t ntpFromRealtime(const timespec &time);

// The middle 32 bits of an NTP time, the form of LSR and DLSR arithmetic.
inline uint32_t ntpMiddle(uint64_t ntp) { return static_cast<uint32_t>(ntp >> 16); }

}  // namespace qeltool
