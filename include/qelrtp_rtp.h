/*
 * qelrtp: RTP module, sessions, packets and the binding to RTCP.
 */
#ifndef QELRTP_RTP_H
#define QELRTP_RTP_H

#include <stdint.h>

#include "qelrtp_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Module ---------------------------------------------------------- */

/** Starts the RTP module (counted). TODO(rtp): full documentation. */
QELRTP_API int32_t rtpInit(void);
QELRTP_API int32_t rtpInitEx(uint32_t localAddress);
QELRTP_API int32_t rtpSetLocalAddress(uint32_t localAddress);
QELRTP_API void rtpEnd(void);

/* ---- Sessions -------------------------------------------------------- */

QELRTP_API int32_t rtpGetAllocationSize(void);
QELRTP_API RtpSessionHandle rtpOpenFrom(uint16_t port, uint32_t ssrcPattern, uint32_t ssrcMask,
                                        void *buffer, int32_t bufferSize);
QELRTP_API RtpSessionHandle rtpOpen(uint16_t port, uint32_t ssrcPattern, uint32_t ssrcMask);
QELRTP_API int32_t rtpClose(RtpSessionHandle session);
QELRTP_API uint32_t rtpGetSSRC(RtpSessionHandle session);
QELRTP_API uint32_t rtpRegenSSRC(RtpSessionHandle session);
QELRTP_API void rtpSetRemoteAddress(RtpSessionHandle session, uint32_t ip, uint16_t port);
QELRTP_API int32_t rtpSetGroupAddress(RtpSessionHandle session, uint32_t groupIp);
QELRTP_API uint16_t rtpGetPort(RtpSessionHandle session);
QELRTP_API void rtpSetEventHandler(RtpSessionHandle session, RtpEventHandler handler, void *context);
QELRTP_API int32_t rtpResume(RtpSessionHandle session);
QELRTP_API int32_t rtpUseSequenceNumber(RtpSessionHandle session);
QELRTP_API int32_t rtpSetReceiveBufferSize(RtpSessionHandle session, int32_t size);
QELRTP_API int32_t rtpSetTransmitBufferSize(RtpSessionHandle session, int32_t size);
/** Same as rtpSetTransmitBufferSize; the misspelt name is part of the interface. */
QELRTP_API int32_t rtpSetTrasmitBufferSize(RtpSessionHandle session, int32_t size);
QELRTP_API int32_t rtpGetAvailableBytes(RtpSessionHandle session);
QELRTP_API const char *rtpGetVersion(void);
QELRTP_API uint32_t rtpGetVersionNum(void);
QELRTP_API int32_t rtpGetHeaderLength(void);

/* ---- Packets --------------------------------------------------------- */

QELRTP_API int32_t rtpPack(RtpSessionHandle session, void *buffer, int32_t len, RtpPacketInfo *info);
QELRTP_API int32_t rtpWrite(RtpSessionHandle session, void *buffer, int32_t len, RtpPacketInfo *info);
QELRTP_API int32_t rtpUnpack(RtpSessionHandle session, void *buffer, int32_t len, RtpPacketInfo *info);
QELRTP_API int32_t rtpRead(RtpSessionHandle session, void *buffer, int32_t len, RtpPacketInfo *info);

/* ---- Binding to RTCP ------------------------------------------------- */

QELRTP_API RtpSessionHandle rtpOpenEx(uint16_t port, uint32_t ssrcPattern, uint32_t ssrcMask,
                                      const char *cname);
QELRTP_API int32_t rtpReadEx(RtpSessionHandle session, void *buffer, int32_t len, uint32_t arrivalTime,
                             RtpPacketInfo *info);
QELRTP_API RtcpSessionHandle rtpGetRTCPSession(RtpSessionHandle session);
QELRTP_API int32_t rtpSetRTCPSession(RtpSessionHandle session, RtcpSessionHandle rtcpSession);

#ifdef __cplusplus
}
#endif

#endif
