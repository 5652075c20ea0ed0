// The RTCP session that the compound-packet fuzz target processes into, and
// the sources it already knows. The seed generator writes reports from and
// about these SSRCs, so that the seeds reach past the participant lookups.
#pragma once

#include <cstdint>

inline constexpr uint32_t kFuzzOwnSsrc = 0x51E55100;
inline constexpr uint32_t kFuzzKnownSources[] = {0x0A0A0A01, 0x0A0A0A02, 0x0A0A0A03};
// One entry more than the known sources: a new sender fills the table.
inline constexpr int32_t kFuzzParticipantCapacity = 4;
inline constexpr uint32_t kLoopback = 0x7F000001;
