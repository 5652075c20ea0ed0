// One direction pair of libsrtp contexts for one kind of packet (RTP or
// RTCP), built from a session's keys, with the counts of what it refused.
//
// Threads: the outbound context is used by one sending thread at a time and
// the inbound one by one receiving thread at a time; the two may run at
// once, as libsrtp keeps no state shared between contexts. The counts are
// atomics, read by any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include <srtp2/srtp.h>

#include "qelrtp_srtp.h"

enum class SrtpPackets { Rtp, Rtcp };

// Room libsrtp may add behind a packet it protects (tag, SRTCP index, MKI).
inline constexpr int32_t kSrtpTrailerRoom = SRTP_MAX_TRAILER_LEN;

struct SrtpChannel {
    srtp_t outbound;
    srtp_t inbound;
    // RTP only: rtpWrite protects a copy here, so the caller's buffer needs
    // no room for the tag. Sized for the largest datagram and the trailer.
    std::unique_ptr<uint8_t[]> sendBuffer;
    std::atomic<uint64_t> authenticationFailures;
    std::atomic<uint64_t> replays;
};

// 0 when the keys name a suite and carry both keys of its length, else
// QEL_ERROR_INVALID.
int32_t srtpCheckKeys(const RtpSrtpKeys *keys);

// Builds both contexts from checked keys, with counts at zero. Null when
// memory or libsrtp fails.
SrtpChannel *srtpChannelCreate(const RtpSrtpKeys *keys, SrtpPackets packets);
// Adds the counts of the channel being replaced to its successor, so that
// new keys keep the statistics running. Accepts nulls.
void srtpCarryCounts(const SrtpChannel *from, SrtpChannel *to);
// Frees both contexts, libsrtp wiping the keys it derived. Accepts null.
void srtpChannelDestroy(SrtpChannel *channel);

// Protects a copy of an RTP packet into channel->sendBuffer and gives its
// protected length: 0, RTP_ERROR_AUTH when libsrtp refuses (an index sent
// before), or the system's status for a datagram too large.
int32_t srtpProtectRtp(SrtpChannel *channel, const uint8_t *packet, int32_t length, int32_t *protectedLength);
// Protects a compound in place; `*length` grows by the trailer, for which
// the buffer has kSrtpTrailerRoom bytes of room. 0 or RTP_ERROR_AUTH.
int32_t srtpProtectRtcp(SrtpChannel *channel, uint8_t *compound, int32_t *length);

// Unprotects a datagram in place and shortens `*length` to the plain packet:
// 0, or RTP_ERROR_AUTH (counted) for one libsrtp refuses.
int32_t srtpUnprotectRtp(SrtpChannel *channel, uint8_t *packet, int32_t *length);
int32_t srtpUnprotectRtcp(SrtpChannel *channel, uint8_t *compound, int32_t *length);

// Adds the channel's counts to `stats`; accepts null.
void srtpAddStats(const SrtpChannel *channel, RtpSrtpStats *stats);
