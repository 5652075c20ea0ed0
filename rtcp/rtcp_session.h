// The RTCP session record, its participant table and the module state,
// shared by the RTCP sources.
//
// Threads: a session is reached from the application's threads (its calls
// and the RTP accounting), the engine thread that reads RTCP and the engine
// thread that builds reports. Every read or write of a session's mutable
// state (flags, counters, sender information, the participant table) happens
// with the session's `lock` held; the lock is never held while a receive
// handler or an enumeration callback runs, while a datagram is sent, or while
// a timer is started or cancelled or an fd removed (those wait for, or may be
// held up by, a running callback, which takes the lock). Fixed from open to
// close and read without it: `allocatedByLibrary`, `socket`, `selectEngine`,
// `participants`, `participantCapacity`.
#pragma once

#include <cstdint>
#include <mutex>
#include <new>

#include "core/endpoint.h"
#include "core/host_address_table.h"
#include "core/module_engines.h"
#include "core/qel_core.h"
#include "qelrtp_rtcp.h"
#include "rtcp/feedback_packet.h"
#include "rtcp/sent_packet.h"

inline constexpr int32_t kRtcpItemRoom = 260;  // largest SDES item: 2 + 255 + 3

// Where the session stands after a packet carried its own SSRC.
enum RtcpCollisionState : int32_t {
    kRtcpNoCollision = 0,
    kRtcpByeDue = 1,   // a collision was seen; the next report carries a BYE
    kRtcpByeSent = 2,  // that BYE has gone into a report
};

struct SrtpChannel;

struct RtcpSenderInfo {
    uint64_t ntpTime;  // seconds in the high 32 bits, fraction in the low 32
    uint32_t rtpTimestamp;
    uint32_t packetCount;
    uint32_t octetCount;
};

struct SequenceStats {
    uint16_t maxSeq;
    uint32_t cycles;
    uint32_t baseSeq;
    uint32_t badSeq;
    int32_t probation;
    uint32_t received;
    int32_t expectedPrior;
    int32_t receivedPrior;
    int32_t transit;
    uint32_t jitter;
};

struct RtcpReportBlock {
    uint32_t ssrc;
    uint32_t lossWord;
    uint32_t extendedHighestSeq;
    uint32_t jitter;
    uint32_t lastSr;
    uint32_t delaySinceLastSr;
};

// Reports a source may stay silent through before its entry times out and
// may be reused for a new source.
inline constexpr uint32_t kRtcpSilentReportsBeforeTimeout = 5;

struct RtcpParticipant {
    // What the accounting of every RTP packet touches comes first, together.
    uint32_t invalid;     // the source said BYE; with ssrc 0 the entry is free for reuse
    uint32_t hasNewData;  // RTP accounted since the last report block about it
    SequenceStats sequence;
    uint32_t lastHeard;  // the session's reportsBuilt when the source was last heard
    uint32_t ssrc;       // mirrored in the session's SSRC array, which look-ups scan
    uint32_t sentReport;      // an SR or RR from the source has arrived
    uint32_t creationNumber;  // the session's entriesCreated when the entry was made
    uint32_t lastSrArrival;   // middle 32 bits of the local NTP time its last SR arrived
    RtcpSenderInfo senderInfo;
    RtcpReportBlock reportToSource;
    RtcpReportBlock reportFromSource;
    uint8_t cnameItem[kRtcpItemRoom];
    uint8_t firSequence;  // the sequence number of the next FIR asking this source for a refresh
};

// The record is followed in its block by the SSRC array (participantCapacity
// words, one per entry, padded to 8 bytes) and then by the table itself, so
// that a look-up reads a few cache lines however many entries it passes.
struct RtcpSession {
    // What the accounting of every RTP packet touches comes first, together.
    QelLock lock;
    RtcpParticipant *participants;
    uint32_t ssrc;
    int32_t participantCount;
    int32_t lastFound;        // the entry the last RTP packet was accounted to
    uint32_t reportsBuilt;    // reports built so far: the clock of the time-outs
    RtcpCollisionState collisionState;
    uint32_t byePending;      // a BYE for byeSsrc goes into the next report with room
    uint32_t byeSsrc;         // the SSRC that collided, kept across rtcpSetSSRC
    int32_t nextReportIndex;  // where the next report's walk over the table starts
    uint32_t entriesCreated;
    int32_t participantCapacity;
    uint32_t allocatedByLibrary;
    QelSocket socket;
    QelSelectEngine *selectEngine;
    QelFd fd;
    uint32_t sentSinceReport;
    RtcpSenderInfo senderInfo;
    uint8_t cnameItem[kRtcpItemRoom];
    // Where the reports go, in the socket's form (an IPv4 peer of an IPv6
    // socket IPv4-mapped). Its family is always the socket's: the open sets
    // it to the unspecified address, port 0.
    QelEndpoint remote;
    // The source of the last compound taken in (length 0 while none), set
    // before the compound is processed, so the receive handler reads its own.
    QelEndpoint lastSource;
    // While the RTP session's latch holds (rtcpFollowLatch), the RTCP of
    // `latchedHost` (in the socket's form; its port is not looked at) sets
    // the remote.
    uint32_t followsLatch;
    QelEndpoint latchedHost;
    QelTimer reportTimer;
    uint32_t reportTimerRunning;
    RtcpReceiveHandler receiveHandler;
    void *receiveContext;
    SrtpChannel *srtp;  // null unless rtcpSetSrtp gave keys; read and replaced under `lock`
    // Feedback: sending reads these under `lock`.
    uint32_t reducedSize;           // the peer takes feedback alone, not in a compound
    uint8_t firSequenceUnlisted;    // the next FIR's number for sources without an entry
    // Feedback handler calls take turns on `feedbackTurn`, a recursive mutex
    // built in place at open (see feedbackTurn()); the pair and the array a
    // NACK is read into are read and written only with it held.
    alignas(std::recursive_mutex) unsigned char feedbackTurnStorage[sizeof(std::recursive_mutex)];
    RtcpFeedbackHandler feedbackHandler;
    void *feedbackContext;
    uint16_t nackExpanded[kNackExpansionCapacity];
    // The media clock and the report timing (sender_clock.cpp, report_schedule.cpp).
    uint32_t clockRate;               // Hz from rtcpSetClockRate; 0: implied by the payload type
    uint32_t lastSentPayloadType;     // of the last RTP packet sent; kRtcpUnknownPayloadType when not known
    int32_t intervalMode;             // RTCP_INTERVAL_FIXED, _RFC3550 or _RFC3550_REDUCED
    uint32_t sessionBandwidthBps;     // given with an RFC mode
    double averageReportBytes;        // of the compounds sent and received, headers included; 0 until the first start
    int64_t lastReportNs;             // monotonic time of the last report sent, or of the start
    uint32_t initialReport;           // no report sent since the reports started
    QelTimerQueue *reportQueue;       // the queue the report timer runs on, set when it starts
    QelRandomGenerator intervalRandom;  // seeded when an RFC mode is chosen
    // While the session shares its RTP session's port (rtpSetRtcpMux), reports
    // leave from that session's socket to its remote address, kept here.
    QelSocket *muxSocket;
    QelEndpoint muxRemote;
    // Receive handler runs on the thread of an RTP reader that took muxed
    // RTCP, counted by the parity of the handler's replacements, so that a
    // replacement waits only for the runs that may have read the old pair.
    uint32_t handlerReplacements;
    uint32_t muxedHandlerRuns[2];
};

inline std::recursive_mutex &feedbackTurn(RtcpSession *session) {
    return *std::launder(reinterpret_cast<std::recursive_mutex *>(session->feedbackTurnStorage));
}

// The SSRC of each entry, in table order.
inline uint32_t *participantSsrcs(RtcpSession *session) { return reinterpret_cast<uint32_t *>(session + 1); }

// Bytes of the SSRC array of a table of `capacity` entries.
constexpr int64_t participantSsrcBytes(int32_t capacity) { return (static_cast<int64_t>(capacity) * 4 + 7) & ~int64_t{7}; }

// Starts and stops may come from several threads, also at once: `lock`
// guards `initCount` and `engines`, and the first start's reset of the
// local address and filling of the table.
struct RtcpModuleState {
    std::mutex lock;
    int32_t initCount;
    QelModuleEngines engines;  // what each start gave its thread, with its timer queue; the latest is the module's
    uint32_t localAddress;
    QelHostAddressTable localIpTable;  // read by the first rtcpInit
};

extern RtcpModuleState rtcpModule;

// The module's engine and its timer queue: those of the latest start not
// yet stopped, or null.
QelSelectEngine *rtcpModuleEngine();
QelTimerQueue *rtcpModuleTimerQueue();

// ---- Module and session (session.cpp, module.cpp) -------------------------
int32_t isLocalAddress(uint32_t ip);
// The same for a datagram's source of either family (the port is not looked at).
bool rtcpIsLocalSource(const sockaddr *source);
// The family of the session's socket, which its remote always has.
inline int rtcpSocketFamily(const RtcpSession *session) { return session->remote.any.sa_family; }
// Sets the remote (in the socket's form) and starts the report timer unless
// it runs; the core's status when the timer does not start.
int32_t rtcpStartReports(RtcpSession *session, const QelEndpoint &remote);
// A compound came from `source`: while a latch is followed, one from the
// latched host turns the reports to it (latch_follow.cpp). Callers hold
// session->lock.
void rtcpFollowCompoundSource(RtcpSession *session, const QelEndpoint &source);
void buildSdesItem(uint8_t type, uint8_t *destination, const char *text, int32_t length);

// ---- Participants and statistics (participants.cpp, statistics.cpp) ------
// Callers hold session->lock.
RtcpParticipant *findParticipant(RtcpSession *session, uint32_t ssrc);
// When the table is full, reuses a departed entry, else the one silent longest
// past the time-out, else the oldest still on probation that never sent a
// report; null when every entry is held by a live source.
RtcpParticipant *addParticipant(RtcpSession *session, uint32_t ssrc);
// Marks the source departed, as its BYE does.
void retireParticipant(RtcpSession *session, RtcpParticipant *entry);
// Stamps the entry as heard now, for the time-out.
inline void markHeard(const RtcpSession *session, RtcpParticipant *entry) { entry->lastHeard = session->reportsBuilt; }
// A packet carried the session's own SSRC: a BYE for it is due.
void noteSsrcCollision(RtcpSession *session);
void initSequence(SequenceStats *stats, uint16_t sequenceNumber);
void updateSequence(SequenceStats *stats, uint16_t sequenceNumber, uint32_t arrivalTime, uint32_t timestamp);
uint32_t computeLossFields(SequenceStats *stats);
uint32_t computeJitterField(const SequenceStats *stats);
uint32_t computeExtendedMaxSeq(const SequenceStats *stats);
uint64_t ntpTimeNow();

// Period of the report timers that rtcpSetRemoteAddress starts from now on;
// 5 s unless a test shortens it.
void rtcpSetReportPeriod(uint64_t periodNs);

// ---- The media clock (sender_clock.cpp) -----------------------------------
// The sender information an SR built at `buildTime` (NTP form) carries; the
// caller holds the lock.
RtcpSenderInfo reportedSenderInfo(const RtcpSession *session, uint64_t buildTime);

// ---- Report timing (report_schedule.cpp) ----------------------------------
// Starts the report timer in the session's mode on the queue of its engine
// (or the module's), giving the queue room when it has none; marks it
// running. 0, or the core's status when it does not start. Called without
// the lock.
int32_t startReportTimer(RtcpSession *session);
// Cancels the report timer if it runs and waits for a running report to end.
// Called without the lock, which the timer's callback takes.
void cancelReportTimer(RtcpSession *session);
// Counts a received compound of `bytes` into the average report size of
// the RFC modes; the caller holds the lock.
void noteCompoundReceived(RtcpSession *session, int32_t bytes);

// ---- Reports (report.cpp) -------------------------------------------------
// Writes the header word and the SSRC word, in network order, to `out`.
void buildRtcpHeader(uint8_t *out, uint32_t ssrc, uint8_t count, uint8_t packetType, uint16_t byteLength);
// The SDES packet with the session's CNAME that every compound carries:
// its size, and writing it at `out` (the bytes written).
int32_t cnameSdesBytes(const RtcpSession *session);
int32_t writeCnameSdes(const RtcpSession *session, uint8_t *out);
int32_t rtcpReportTimerCallback(void *session);
// Builds the compound report (rtcpCreateRTCPPacket) into `data`; the caller
// holds the lock. The bytes written.
int32_t buildCompoundReportLocked(RtcpSession *session, uint8_t *data, int32_t capacity);
// Builds the session's compound report and sends it to the remote address
// (protected when SRTCP keys are set); the bytes built, 0 when nothing went.
int32_t sendCompoundReport(RtcpSession *session);
// Protects and sends `length` bytes of `storage` (kRtcpReportBufferBytes
// long): from the session's socket to its remote address, or from the RTP
// socket to the RTP remote address while it shares the RTP port. 0; RTP_ERROR_AUTH when libsrtp refused to
// protect it; the core's status when the send failed.
int32_t sendRtcpDatagram(RtcpSession *session, uint8_t *storage, int32_t *length);
// The same, for a caller that holds the lock: it is released for the send.
int32_t sendRtcpDatagramAndRelease(RtcpSession *session, uint8_t *storage, int32_t *length);
// True once a remote address was given: reports and feedback have somewhere to go.
inline bool rtcpHasRemote(const RtcpSession *session) { return QelSockaddrPort(&session->remote.any) != 0; }


// ---- Reception (reception.cpp) --------------------------------------------
void rtcpReadableCallback(QelFd *fd);

// ---- Feedback (feedback_reception.cpp) ------------------------------------
// Calls the feedback handler for each feedback or APP packet among the first
// `length` bytes of a processed compound (header words in host order, the
// rest as received). Called without the session's lock.
void deliverFeedback(RtcpSession *session, const uint8_t *compound, int32_t length);
// True when a datagram received on `socket` is one of our own coming back:
// sent from that socket's port and from one of the host's addresses. When the
// local port cannot be read, any datagram from a host address is taken for
// our own, so that a lost port never turns our reports into a collision.
bool rtcpIsOwnDatagram(QelSocket *socket, const sockaddr *source);
// Unprotects a received datagram in place when the session is keyed, notes
// its source as the last one and processes it. True when it was processed,
// so that the receive handler is due, with `*ssrc` the SSRC it names (0 for
// one too short to name one).
bool rtcpTakeDatagram(RtcpSession *session, uint8_t *datagram, int32_t length, const QelEndpoint &source,
                      uint32_t *ssrc);

// ---- RTCP on the RTP port (mux.cpp) ---------------------------------------
// From now on the reports leave from rtpSocket to `remote`; a null rtpSocket
// sends them from the session's own socket to its own remote address again.
void rtcpMuxRoute(RtcpSession *session, QelSocket *rtpSocket, const QelEndpoint &remote);
// The RTP remote address changed while the session shares the RTP port.
void rtcpMuxFollowRemote(RtcpSession *session, const QelEndpoint &remote);
// A datagram that an RTP reader received on rtpSocket and took for RTCP:
// processed as the session's own socket's datagrams are, the receive handler
// then called on the reader's thread.
void rtcpReceiveMuxed(RtcpSession *session, QelSocket *rtpSocket, uint8_t *datagram, int32_t length,
                      const QelEndpoint &source);
// Counts a replacement of the receive handler; the caller holds the lock.
// The result is handed to rtcpWaitForMuxedHandlerRuns after the lock is released.
uint32_t rtcpNoteHandlerReplaced(RtcpSession *session);
// Waits until no handler run on an RTP reader's thread that may have read
// the pair replaced is left; at once on such a run's own thread.
void rtcpWaitForMuxedHandlerRuns(RtcpSession *session, uint32_t replaced);
