// What the RTCP builder and the reader agree on: packet types, the sizes of
// the fixed parts of a packet, and the middle 32 bits of an NTP time that
// LSR and DLSR are counted in.
#pragma once

#include <cstdint>

inline constexpr uint8_t kRtcpSenderReport = 200;
inline constexpr uint8_t kRtcpReceiverReport = 201;
inline constexpr uint8_t kRtcpSourceDescription = 202;
inline constexpr uint8_t kRtcpGoodbye = 203;

inline constexpr uint8_t kSdesCname = 1;

inline constexpr int32_t kRtcpReportBlockBytes = 24;  // six words
inline constexpr int32_t kRtcpReportBlockWords = 6;

// The buffer the report timer builds into: the largest compound the builder
// writes (1048 bytes) fits, with room to spare below a typical path MTU.
inline constexpr int32_t kRtcpReportBufferBytes = 1470;

// Bits 47..16 of an NTP time: the low half of the seconds, the high half of the fraction.
constexpr uint32_t ntpMiddle32(uint64_t ntpTime) { return static_cast<uint32_t>(ntpTime >> 16); }
