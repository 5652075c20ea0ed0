// What the RTP side's calls for addresses of either family need of an RTCP
// session: one bound to a given address, and a group joined on its socket.
#pragma once

#include <cstdint>

#include "core/endpoint.h"
#include "qelrtp_types.h"

// rtcpOpen (room for 50 sources, library memory that rtcpClose frees) bound
// to `local`, an address in the socket's form of its own family; null as
// rtcpOpen.
RtcpSessionHandle rtcpOpenBound(uint32_t ssrc, const QelEndpoint &local, const char *cname);

// QelSocketJoinGroup on the session's socket.
int32_t rtcpJoinGroupOnSocket(RtcpSessionHandle session, const sockaddr *group, uint32_t ipv4Interface);
