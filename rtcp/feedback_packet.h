// Feedback packets of RFC 4585 (generic NACK, PLI) and RFC 5104 (FIR):
// building them into a caller's buffer and reading one received packet's
// body into an RtcpFeedback record. Nothing here touches a session.
//
// Every feedback packet has the common layout of RFC 4585 6.1:
//
//     0                   1                   2                   3
//     0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
//    +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//    |V=2|P|   FMT   |       PT      |          length               |
//    +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//    |                  SSRC of packet sender                        |
//    +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//    |                  SSRC of media source                         |
//    +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//    :            Feedback Control Information (FCI)                 :
#pragma once

#include <cstdint>

#include "qelrtp_rtcp.h"

inline constexpr uint8_t kRtcpApplication = 204;
inline constexpr uint8_t kRtcpTransportFeedback = 205;  // RTPFB
inline constexpr uint8_t kRtcpPayloadFeedback = 206;    // PSFB

inline constexpr uint8_t kFeedbackGenericNack = 1;  // RTPFB
inline constexpr uint8_t kFeedbackPli = 1;          // PSFB
inline constexpr uint8_t kFeedbackFir = 4;          // PSFB

inline constexpr int32_t kFeedbackHeaderBytes = 12;  // header word and both SSRCs
inline constexpr int32_t kPliBytes = kFeedbackHeaderBytes;
inline constexpr int32_t kFirBytes = kFeedbackHeaderBytes + 8;  // one FCI entry
inline constexpr int32_t kNackEntryBytes = 4;

// The most sequence numbers one NACK is read into: what a packet in a
// datagram of 1500 bytes can name, 17 per entry.
inline constexpr int32_t kNackExpansionCapacity = 17 * ((1500 - 28 - kFeedbackHeaderBytes) / kNackEntryBytes);

// The most sequence numbers rtcpSendNack takes in one call.
inline constexpr int32_t kNackMostSequenceNumbers = 1024;

// True for the packet types that the feedback handler is given.
constexpr bool isFeedbackOrApplication(uint8_t packetType) {
    return packetType == kRtcpApplication || packetType == kRtcpTransportFeedback ||
           packetType == kRtcpPayloadFeedback;
}

// Packs the sequence numbers into generic NACK entries (PID in the high 16
// bits, BLP in the low 16, host order) at `entries`: sorted around the
// 16-bit circle from after its widest gap, duplicates dropped. `scratch`
// has room for `count` numbers and is overwritten. Returns the entries
// written, or -1 when more than `capacity` are needed.
int32_t packNackEntries(const uint16_t *sequenceNumbers, int32_t count, uint16_t *scratch, uint32_t *entries,
                        int32_t capacity);

// Each builder writes one whole packet at `out`, which has room for it, and
// returns its size in bytes.
int32_t buildNack(uint8_t *out, uint32_t senderSsrc, uint32_t mediaSsrc, const uint32_t *entries, int32_t entryCount);
int32_t buildPli(uint8_t *out, uint32_t senderSsrc, uint32_t mediaSsrc);
int32_t buildFir(uint8_t *out, uint32_t senderSsrc, uint32_t mediaSsrc, uint8_t sequenceNumber);

// Reads one received feedback or APP packet: `body` is what follows its
// header word (network order, not changed), `format` the header's 5-bit
// field. A NACK's numbers go to `expanded` (room for `capacity`). False for
// a body too short for both SSRCs (for APP: SSRC and name); `feedback` is
// then not written.
bool readFeedback(const uint8_t *body, int32_t bodyLength, uint8_t packetType, uint8_t format, uint16_t *expanded,
                  int32_t capacity, RtcpFeedback *feedback);
