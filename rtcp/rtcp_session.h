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

#include "core/endpoint.h"
#include "core/host_address_table.h"
#include "core/module_engines.h"
#include "core/qel_core.h"
#include "qelrtp_rtcp.h"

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
};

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

// ---- Reports (report.cpp) -------------------------------------------------
// Writes the header word and the SSRC word, in network order, to `out`.
void buildRtcpHeader(uint8_t *out, uint32_t ssrc, uint8_t count, uint8_t packetType, uint16_t byteLength);
int32_t rtcpReportTimerCallback(void *session);

// ---- Reception (reception.cpp) --------------------------------------------
void rtcpReadableCallback(QelFd *fd);
