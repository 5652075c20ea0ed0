// The RTP session record and the module state shared by the RTP sources.
//
// Threads: the RTP side takes no lock. Calls that change a session are
// serialised by the application; one thread may send while another
// receives. Two things are reached from other threads by design and are
// atomics for that reason: the handler and its context, read by the engine's
// thread while the application may replace them, and the count of readers
// inside rtpRead or rtpReadEx, which a close from another thread wakes and
// waits for.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "core/host_address_table.h"
#include "core/module_engines.h"
#include "core/qel_core.h"
#include "qelrtp_types.h"

// The installed handler and its context. The engine's thread must never see
// a new handler with an old context: a writer makes `version` odd while it
// changes the pair and even again afterwards, and a reader retries until it
// reads the pair under one even version. Writers are serialised by the
// application, so a reader retries at most while one replacement runs.
struct RtpHandlerSlot {
    std::atomic<uint32_t> version;
    std::atomic<RtpEventHandler> handler;
    std::atomic<void *> context;
};

struct RtpSession {
    uint32_t allocatedByLibrary;  // rtpClose frees the record only then
    QelSocket socket;
    QelSelectEngine *selectEngine;  // where fd is registered while a handler is installed
    QelFd fd;                       // valid only while a handler is installed
    uint32_t ssrc;
    uint32_t ssrcMask;
    uint32_t ssrcPattern;
    RtpHandlerSlot event;
    uint16_t sequenceNumber;  // of the next packet sent
    QelAddress remoteAddress;
    uint32_t useSequenceNumber;
    RtcpSessionHandle rtcpSession;
    // Threads inside rtpRead up to the end of their receive, and inside
    // rtpReadEx up to its report. A reader leaves with release order once it
    // is done with the record, the socket and the RTCP session; rtpClose
    // waits with acquire order until none is inside before it closes the
    // RTCP session, destroys the socket and frees the record.
    std::atomic<int32_t> readersInside;
};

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

// What the select engine calls when a session's socket is readable: runs the
// installed handler on the engine's thread.
void rtpReadableCallback(QelFd *fd);
