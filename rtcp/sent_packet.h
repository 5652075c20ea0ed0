// How the RTP side tells an attached RTCP session of each packet it sent,
// with the payload type from which the media clock may be known.
#pragma once

#include <cstdint>

#include "qelrtp_types.h"

inline constexpr uint32_t kRtcpUnknownPayloadType = 0xFFFFFFFFu;

// Accounts one sent RTP packet as rtcpRTPPacketSent does and notes its
// payload type (kRtcpUnknownPayloadType when the caller does not know it).
int32_t rtcpAccountSentPacket(RtcpSessionHandle session, int32_t bytes, uint32_t timestamp, uint32_t payloadType);
