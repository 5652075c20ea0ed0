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

/**
 * Builds the session's compound report into the caller's buffer: an SR when
 * RTP was sent since the last SR (else an RR) with a report block for each
 * source heard since the last report (at most 31, in table order), an SDES
 * with the session's CNAME and, once after each SSRC collision, a BYE for
 * the session's SSRC. The result is at most 1048 bytes.
 *
 * Building moves the session on: it clears the sent-since-report flag when
 * it writes an SR, closes the reception interval of each source it reports
 * on, and marks a pending BYE as sent. A report block's DLSR is the time
 * from the arrival of the source's last SR to this call (0 while none came).
 * Nothing is written past the capacity: a block that does not fit is left
 * out (that source's interval is closed all the same), an SDES or BYE that
 * does not fit is left out (the BYE then goes with a later report).
 *
 * @param session a valid RTCP session
 * @param buffer  in: length is the capacity, data the memory (any alignment);
 *                out: length is the number of bytes written. A null data
 *                pointer or a capacity below 28 gives length 0 and leaves the
 *                session unchanged. A null buffer pointer does nothing.
 * @return 0 always.
 * Thread rules: any thread; takes the session's lock while it builds.
 */
QELRTP_API int32_t rtcpCreateRTCPPacket(RtcpSessionHandle session, RtcpBuffer *buffer);
/**
 * Processes one received compound RTCP datagram into the session's
 * participant table, packet by packet (see rtcpProcessRTCPPacket). Version,
 * padding bit and packet order are not checked.
 *
 * The words read are converted from network to host order in place and left
 * so: the buffer can be processed only once. Nothing outside the datagram is
 * read or written, whatever its length and count fields say.
 *
 * @param session        a valid RTCP session
 * @param buffer         length: the datagram's size in bytes; data: the bytes
 *                       (any alignment). Not changed otherwise.
 * @param ntpArrivalTime the datagram's arrival, NTP form (seconds in the high
 *                       32 bits); kept for the DLSR of later reports
 * @return 0, also for an empty datagram and when a packet names the session's
 *         own SSRC (the collision is recorded, see rtcpCheckSSRCCollision);
 *         RTCP_ERROR_BAD_PACKET when a packet's length field runs past the end
 *         of the datagram or fewer than 4 bytes are left for a header (the
 *         packets before it keep their effects), for a negative length, a
 *         null buffer pointer, or a null data pointer with a nonzero length.
 * Thread rules: any thread; takes the session's lock while it processes.
 */
QELRTP_API int32_t rtcpProcessCompoundRTCPPacket(RtcpSessionHandle session, RtcpBuffer *buffer,
                                                 uint64_t ntpArrivalTime);
/**
 * Processes one RTCP packet given by its body, the bytes after its header
 * word:
 *   SR, RR: a sender not yet in the table gets an entry (when there is room);
 *           an SR's sender information is kept with the arrival time; the
 *           first report block about the session's SSRC is kept as what the
 *           source reports about us. An SR or RR whose sender is the
 *           session's own SSRC is a collision: nothing else is taken from it.
 *   SDES:   the CNAME, when it is the first item of a chunk, goes into the
 *           existing entry of the chunk's SSRC; no entry is created.
 *   BYE:    each listed source that has an entry is marked departed.
 *   others: passed over.
 * A body of 0 bytes does nothing. Parts that do not lie wholly inside the
 * body are cut off: an SR shorter than 24 bytes keeps only its sender's
 * entry, and only the report blocks, BYE SSRCs and SDES chunks that fit are
 * read; a CNAME whose text runs past the body is not taken.
 *
 * @param session        a valid RTCP session
 * @param body           the packet's words after the header (any alignment);
 *                       those read are converted to host order in place
 * @param bodyLength     bytes in body; 0 or less does nothing
 * @param packetType     200 SR, 201 RR, 202 SDES, 203 BYE; others are ignored
 * @param count          the header's 5-bit count (blocks, chunks or SSRCs)
 * @param ntpArrivalTime the packet's arrival, NTP form
 * @return 0; RTCP_ERROR_SSRC_COLLISION when an SR or RR carries the
 *         session's own SSRC as its sender.
 * Thread rules: any thread; takes the session's lock while it processes.
 */
QELRTP_API int32_t rtcpProcessRTCPPacket(RtcpSessionHandle session, void *body, int32_t bodyLength,
                                         uint8_t packetType, uint8_t count, uint64_t ntpArrivalTime);

#ifdef __cplusplus
}
#endif

#endif
