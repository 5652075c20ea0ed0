// The session's source policy on the read path: the sender check of
// RTP_SOURCE_REMOTE, the latch of RTP_SOURCE_LATCH with the remote that
// follows it, and the count of refused datagrams. Sessions under
// RTP_SOURCE_ANY never come here.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>

#include "core/endpoint.h"
#include "core/qel_core.h"
#include "rtp/source_latch.h"

struct RtpSession;

// The policy's state in the session record. Readers run on any threads at
// once and rtpSetSourcePolicy may come from yet another, so the latch is
// reached only with `lock` held, and only under RTP_SOURCE_LATCH.
struct RtpSourceFilter {
    QelLock lock;  // zero is free: the open's zeroed record needs no construction
    SourceLatch latch;
    std::atomic<uint32_t> foreignCount;
};

// What the policy says of a datagram received from `source`, before any of
// it is looked at. Trial: receive it, then rtpSourceReceived decides.
LatchAdmission rtpSourceAdmit(RtpSession *session, int32_t policy, const sockaddr *source, int64_t nowNs);

// Tells the latch how the receive of an admitted datagram went (`packet`
// null unless it passed as RTP version 2). On a latch or a move, media and
// the attached RTCP session's reports turn to the new source. True when the
// datagram is taken: always, except for a Trial that did not move the latch.
bool rtpSourceReceived(RtpSession *session, const sockaddr *source, const LatchPacket *packet, bool trial,
                       int64_t nowNs);

// Counts a refused datagram.
inline void rtpSourceRefused(RtpSourceFilter *filter) { filter->foreignCount.fetch_add(1, std::memory_order_relaxed); }

// The latched source that rtpWrite sends to instead of the remote, copied
// into `copy` (a move may come from a reader meanwhile).
const QelEndpoint *rtpLatchedDestination(RtpSession *session, QelEndpoint *copy);
