// What the RTP side's latch needs of an RTCP session: reports that follow
// the latched host's RTCP.
#pragma once

#include "core/endpoint.h"
#include "qelrtp_types.h"

// The RTP session latched on `rtpSource` (in the RTP socket's form): from
// now on reports go to where that host's RTCP comes from, to the latched
// port + 1 until some has come, and they start if they had not.
void rtcpFollowLatch(RtcpSessionHandle session, const QelEndpoint &rtpSource);

// The latch was forgotten: reports stay where they go now.
void rtcpStopFollowingLatch(RtcpSessionHandle session);
