/*
 * qelrtp: RTCP module, sessions, participants and statistics, reports and
 * reception.
 */
#ifndef QELRTP_RTCP_H
#define QELRTP_RTCP_H

#include <stdint.h>

#include "qelrtp_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Sender information as rtcpGetSourceInfo reports it. */
typedef struct RtcpSourceSenderInfo {
    uint32_t valid;
    uint32_t ntpMsw;
    uint32_t ntpLsw;
    uint32_t rtpTimestamp;
    uint32_t packetCount;
    uint32_t octetCount;
} RtcpSourceSenderInfo;

/** One report block as rtcpGetSourceInfo reports it. */
typedef struct RtcpSourceReportInfo {
    uint32_t valid;
    uint32_t fractionLost;
    uint32_t cumulativeLost;
    uint32_t extendedHighestSeq;
    uint32_t jitter;
    uint32_t lastSr;
    uint32_t delaySinceLastSr;
} RtcpSourceReportInfo;

/** What a session knows of one source (or of itself), filled by rtcpGetSourceInfo. */
typedef struct RtcpSourceInfo {
    uint32_t isSelf;
    RtcpSourceSenderInfo senderInfo;
    RtcpSourceReportInfo reportFromSource; /**< what the source said about us */
    RtcpSourceReportInfo reportToSource;   /**< what we last said about the source */
    char cname[255];                       /**< CNAME text, zero-filled; 255 characters fill it with no terminator */
} RtcpSourceInfo;

/* ---- Module ---------------------------------------------------------- */

QELRTP_API int32_t rtcpInit(void);
QELRTP_API int32_t rtcpInitEx(uint32_t localAddress);
QELRTP_API int32_t rtcpSetLocalAddress(uint32_t localAddress);
QELRTP_API int32_t rtcpEnd(void);

/* ---- Sessions -------------------------------------------------------- */

QELRTP_API int32_t rtcpGetAllocationSize(int32_t maxParticipants);
QELRTP_API RtcpSessionHandle rtcpOpenFrom(uint32_t ssrc, uint16_t port, const char *cname,
                                          int32_t maxParticipants, void *buffer, int32_t bufferSize);
QELRTP_API RtcpSessionHandle rtcpOpen(uint32_t ssrc, uint16_t port, const char *cname);
QELRTP_API int32_t rtcpClose(RtcpSessionHandle session);
QELRTP_API void rtcpSetRemoteAddress(RtcpSessionHandle session, uint32_t ip, uint16_t port);
QELRTP_API int32_t rtcpStop(RtcpSessionHandle session);
QELRTP_API int32_t rtcpSetGroupAddress(RtcpSessionHandle session, uint32_t groupIp);
QELRTP_API uint16_t rtcpGetPort(RtcpSessionHandle session);
QELRTP_API uint32_t rtcpGetSSRC(RtcpSessionHandle session);
QELRTP_API int32_t rtcpSetSSRC(RtcpSessionHandle session, uint32_t ssrc);
QELRTP_API int32_t rtcpCheckSSRCCollision(RtcpSessionHandle session);
QELRTP_API int32_t rtcpSetRTCPRecvEventHandler(RtcpSessionHandle session, RtcpReceiveHandler handler,
                                               void *context);

/* ---- Participants and statistics ------------------------------------- */

QELRTP_API int32_t rtcpRTPPacketRecv(RtcpSessionHandle session, uint32_t ssrc, uint32_t arrivalTime,
                                     uint32_t timestamp, uint16_t sequenceNumber);
QELRTP_API int32_t rtcpRTPPacketSent(RtcpSessionHandle session, int32_t bytes, uint32_t timestamp);
QELRTP_API int32_t rtcpGetEnumFirst(RtcpSessionHandle session, uint32_t *ssrc);
QELRTP_API int32_t rtcpGetEnumNext(RtcpSessionHandle session, int32_t index, uint32_t *ssrc);
QELRTP_API int32_t rtcpEnumParticipants(RtcpSessionHandle session, RtcpEnumCallback callback);
QELRTP_API int32_t rtcpGetSourceInfo(RtcpSessionHandle session, uint32_t ssrc, RtcpSourceInfo *info);

/* ---- Reports and reception ------------------------------------------- */

QELRTP_API int32_t rtcpCreateRTCPPacket(RtcpSessionHandle session, RtcpBuffer *buffer);
QELRTP_API int32_t rtcpProcessCompoundRTCPPacket(RtcpSessionHandle session, RtcpBuffer *buffer,
                                                 uint64_t ntpArrivalTime);
QELRTP_API int32_t rtcpProcessRTCPPacket(RtcpSessionHandle session, void *body, int32_t bodyLength,
                                         uint8_t packetType, uint8_t count, uint64_t ntpArrivalTime);

#ifdef __cplusplus
}
#endif

#endif
