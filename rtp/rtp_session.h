// The RTP session record and the module state shared by the RTP sources.
#pragma once

#include <cstdint>

#include "core/qel_core.h"
#include "qelrtp_types.h"

struct RtpSession {
    uint32_t allocatedByLibrary;  // rtpClose frees the record only then
    QelSocket socket;
    QelSelectEngine *selectEngine;  // where fd is registered while a handler is installed
    QelFd fd;                       // valid only while a handler is installed
    uint32_t ssrc;
    uint32_t ssrcMask;
    uint32_t ssrcPattern;
    RtpEventHandler eventHandler;
    void *eventContext;
    uint16_t sequenceNumber;  // of the next packet sent
    QelAddress remoteAddress;
    uint32_t useSequenceNumber;
    RtcpSessionHandle rtcpSession;
};

struct RtpModuleState {
    QelSelectEngine *selectEngine;
    uint32_t localAddress;
    uint32_t localIpTable[20];
    int32_t initCount;
    QelRandomGenerator randomGenerator;
};

extern RtpModuleState rtpModule;

// True when ip is one of the host's addresses read by the first rtpInit.
bool rtpIsLocalAddress(uint32_t ip);
