// The RTP session record and the module state shared by the RTP sources.
//
// Threads: the RTP side takes no lock but the latch's. Calls that change a session are
// serialised by the application; one thread may send while another
// receives. Two things are reached from other threads by design and are
// atomics for that reason: the handler and its context, read by the engine's
// thread while the application may replace them, and the word of readers
// inside rtpRead or rtpReadEx, which a close from another thread marks,
// wakes and waits for. The source policy may be set while others read and
// send: its word is atomic, and the one lock of the RTP side guards its
// latch (source_policy.h), taken only by sessions that latch.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "core/endpoint.h"
#include "core/host_address_table.h"
#include "core/module_engines.h"
#include "core/qel_core.h"
#include "qelrtp_types.h"
#include "rtp/source_policy.h"

// The installed handler and its context. The engine's thread must never see
// a new handler with an old context: a writer makes `version` odd while it
// changes the pair and even again afterwards, and a reader retries until it
// reads the pair under one even version. Writers are serialised by the
// application, so a reader retries at most while one replacement runs.
struct SrtpChannel;

struct RtpHandlerSlot {
    std::atomic<uint32_t> version;
    std::atomic<RtpEventHandler> handler;
    std::atomic<void *> context;
};

// The fields in the order of their use. A read touches only the first 16
// bytes, which lie in one cache line of any record on a 16-byte boundary (as
// the system's allocator gives them), and rtpReadEx and a keyed session the
// two pointers after them, and the source policy's word behind them;
// the handler slot follows for the engine's thread. The sending path writes
// `sequenceNumber`, at the far end: more than a cache line away from what a
// read writes, so a thread that sends and another that receives do not take
// each other's lines away.
struct RtpSession {
    // The threads inside rtpRead or rtpReadEx, with kRtpClosing set once
    // rtpClose has begun (it is never cleared). One word, so that a reader's
    // entry and exit each learn with one atomic step whether a close runs;
    // rtpClose waits with acquire order until no reader is inside before it
    // closes the RTCP session, destroys the socket and frees the record.
    std::atomic<uint32_t> readers;
    QelSocket socket;
    uint32_t ssrc;
    uint32_t allocatedByLibrary;  // rtpClose frees the record only then
    RtcpSessionHandle rtcpSession;
    SrtpChannel *srtp;  // null unless rtpSetSrtp gave keys: then every packet is protected
    std::atomic<int32_t> sourcePolicy;  // RTP_SOURCE_ANY (0) unless rtpSetSourcePolicy set another
    RtpHandlerSlot event;
    QelSelectEngine *selectEngine;  // where fd is registered while a handler is installed
    QelFd fd;                       // valid only while a handler is installed
    uint32_t ssrcMask;
    uint32_t ssrcPattern;
    // Where every packet goes, in the socket's form (an IPv4 peer of an IPv6
    // socket IPv4-mapped), ready for sendto. Its family is always the
    // socket's: the open sets it to the unspecified address, port 0.
    QelEndpoint remote;
    uint32_t useSequenceNumber;
    uint16_t sequenceNumber;  // of the next packet sent
    // Set once the latch holds: rtpWrite then sends to the latched source
    // (rtpLatchedDestination) instead of `remote`.
    std::atomic<uint32_t> sendsToLatch;
    RtpSourceFilter sourceFilter;
};

inline constexpr uint32_t kRtpClosing = 0x80000000u;

// Enters rtpRead or rtpReadEx. False when a close runs: the caller then
// returns RTP_ERROR_CLOSED without touching the socket.
inline bool rtpEnterRead(RtpSession *session) {
    if ((session->readers.fetch_add(1, std::memory_order_relaxed) & kRtpClosing) == 0) return true;
    session->readers.fetch_sub(1, std::memory_order_release);
    return false;
}

// Leaves rtpRead or rtpReadEx, done with the record, the socket and the
// RTCP session (release order): a close may free them at once. False when a
// close began meanwhile, so the caller returns RTP_ERROR_CLOSED.
inline bool rtpLeaveRead(RtpSession *session) {
    return (session->readers.fetch_sub(1, std::memory_order_release) & kRtpClosing) == 0;
}

// Starts and stops may come from several threads, also at once: `lock`
// guards `engines` and `initCount`, and the first start's filling of the
// table and seeding of the generator.
struct RtpModuleState {
    std::mutex lock;
    QelModuleEngines engines;  // what each start gave its thread; the latest serves threads without one
    uint32_t localAddress;
    QelHostAddressTable localIpTable;  // read by the first rtpInit
    int32_t initCount;
    QelRandomGenerator randomGenerator;
};

extern RtpModuleState rtpModule;

// The module's engine: that of the latest start not yet stopped, or null.
QelSelectEngine *rtpModuleEngine();

// True when ip is one of the host's addresses read by the first rtpInit.
bool rtpIsLocalAddress(uint32_t ip);
// The same for a datagram's source of either family (the port is not looked at).
bool rtpIsLocalSource(const sockaddr *source);

// The family of the session's socket, which its remote always has.
inline int rtpSocketFamily(const RtpSession *session) { return session->remote.any.sa_family; }

// Opens a session in `buffer` (checked by the caller for size and
// alignment) bound to `local`, an address in the socket's form of the
// family `family`; null when the socket cannot be built, set up or bound.
RtpSession *rtpOpenBound(void *buffer, int family, const QelEndpoint &local, uint32_t ssrcPattern,
                         uint32_t ssrcMask);
// rtpOpenBound in memory that the library allocates and rtpClose frees;
// null when the memory or the socket cannot be had.
RtpSession *rtpOpenAllocated(int family, const QelEndpoint &local, uint32_t ssrcPattern, uint32_t ssrcMask);
// The local address of the sessions opened by port: the module's, IPv4;
// false when it cannot be built.
bool rtpModuleLocal(uint16_t port, QelEndpoint *local);

// What the select engine calls when a session's socket is readable: runs the
// installed handler on the engine's thread.
void rtpReadableCallback(QelFd *fd);
