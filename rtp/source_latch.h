// Symmetric RTP: the sender a session latches on, and when it moves.
//
// Until the latch every datagram is taken. The session latches on a source
// (address and port) once three datagrams in a row from it are valid RTP of
// one SSRC, each sequence number one above the last. From then on only that
// source is taken; another is refused, unless the latched source has been
// silent for kLatchSilenceNs: then its datagrams go through the receive path
// on trial, and three in a row as above move the latch there (a NAT that
// gave the peer a new port). A stranger gains nothing by sending more while
// the latched source speaks: what it sent then never counts.
//
// The unit holds no lock and reads no clock: the session serialises the
// calls and hands in its monotonic time.
#pragma once

#include <sys/socket.h>

#include <cstdint>

#include "core/endpoint.h"
#include "core/endpoint_compare.h"

inline constexpr int64_t kLatchSilenceNs = 2'000'000'000;
inline constexpr int32_t kLatchRunLength = 3;

// Sources are kept as the socket gave them, so `latched` is ready to send to.
struct SourceLatch {
    QelEndpoint latched;     // meaningful once isLatched
    int64_t latchedHeardNs;  // when a datagram from `latched` last arrived
    QelEndpoint candidate;
    uint32_t candidateSsrc;
    uint16_t candidateSequence;  // of the candidate's last packet
    int32_t candidateRun;        // packets in the candidate's run; 0: none
    bool isLatched;
};

// What to do with a datagram before it is received any further.
enum class LatchAdmission {
    Take,         // receive it, then tell sourceLatchObserve how it went
    FromLatched,  // the latched source: receive it, there is nothing to observe
    Refuse,       // a foreign sender: consumed and left unparsed
    Trial,        // receive it, then let sourceLatchObserve decide
};

// What a received datagram changed.
enum class LatchChange { None, Latched, Moved };

// The fields of a valid packet that a run looks at.
struct LatchPacket {
    uint32_t ssrc;
    uint16_t sequenceNumber;
};

// Forgets the latch and any run.
void sourceLatchReset(SourceLatch *latch);

LatchAdmission sourceLatchAdmit(SourceLatch *latch, const sockaddr *from, int64_t nowNs);

// Called for a datagram admitted with Take or Trial, once the receive
// path is through with it: `packet` is its header when it passed as valid
// RTP version 2, null otherwise. A Trial datagram is taken only when this
// returns Moved.
LatchChange sourceLatchObserve(SourceLatch *latch, const sockaddr *from, const LatchPacket *packet,
                               int64_t nowNs);
