/**
 * @file
 * qelrtp: secure media, SRTP and SRTCP (RFC 3711), per session and opt-in.
 *
 * A session given keys with rtpSetSrtp protects every packet rtpWrite sends
 * and unprotects every datagram rtpRead and rtpReadEx receive; its attached
 * RTCP session protects its reports and unprotects the compounds it
 * receives. A session never given keys works exactly as without this
 * header. The ciphers, the key derivation, the rollover counter and the
 * replay window are those of libsrtp2; keys are the application's business
 * (an SDP a=crypto line carries them, RFC 4568).
 *
 * Statuses: RTP_ERROR_AUTH (-6, qelrtp_types.h) is a datagram refused by
 * the protection (authentication, replay, too short for the tag): it is
 * consumed, nothing of it is parsed or accounted, and it is counted in
 * RtpSrtpStats. QEL_ERROR_INVALID is a bad argument; QEL_ERROR_NO_MEMORY
 * memory that could not be had.
 *
 * Keys: the library copies no key. The key bytes are read only during
 * rtpSetSrtp or rtcpSetSrtp and may be wiped by the caller once it returns;
 * the state libsrtp derives from them is wiped and freed when the keys are
 * replaced, turned off or the session is closed.
 */
#ifndef QELRTP_SRTP_H
#define QELRTP_SRTP_H

#include <stdint.h>

#include "qelrtp_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/** AES-128 in counter mode with an 80-bit HMAC-SHA1 tag (RFC 4568 AES_CM_128_HMAC_SHA1_80). */
#define RTP_SRTP_AES128_CM_HMAC_SHA1_80 1
/**
 * AES-128 in counter mode with a 32-bit HMAC-SHA1 tag on RTP
 * (AES_CM_128_HMAC_SHA1_32); SRTCP keeps the 80-bit tag, as RFC 4568 says.
 */
#define RTP_SRTP_AES128_CM_HMAC_SHA1_32 2
/** AES-128 in Galois/counter mode with a 128-bit tag (RFC 7714 AEAD_AES_128_GCM). */
#define RTP_SRTP_AEAD_AES_128_GCM 3
/** AES-256 in Galois/counter mode with a 128-bit tag (RFC 7714 AEAD_AES_256_GCM). */
#define RTP_SRTP_AEAD_AES_256_GCM 4

/**
 * The keys of one session, both directions.
 *
 * Each key is the master key followed by the master salt, as an RFC 4568
 * inline key carries them once its base64 is decoded: 30 bytes (16 + 14) for
 * the two AES-CM suites, 28 (16 + 12) for AEAD_AES_128_GCM, 44 (32 + 12) for
 * AEAD_AES_256_GCM. The two keys may be equal (both ends keyed alike), but
 * distinct keys per direction are the sound use.
 */
typedef struct RtpSrtpKeys {
    int32_t suite;              /**< one of the RTP_SRTP_ constants */
    const uint8_t *sendKey;     /**< what this end protects with */
    int32_t sendKeyLength;      /**< bytes of sendKey */
    const uint8_t *receiveKey;  /**< what the peer protects with */
    int32_t receiveKeyLength;   /**< bytes of receiveKey */
} RtpSrtpKeys;

/** Datagrams the protection refused since it was last turned on (new keys keep the counts). */
typedef struct RtpSrtpStats {
    uint64_t authenticationFailures; /**< tag wrong or missing: forged, damaged, wrong key, too short */
    uint64_t replays;                /**< an index already received, or older than the replay window */
} RtpSrtpStats;

/**
 * Protects the session from now on, or turns the protection off.
 *
 * With keys, rtpWrite protects each packet into a buffer of the session's
 * own and sends that (the caller's buffer and RtpPacketInfo are as without
 * protection; no extra room is needed in the buffer); rtpRead and rtpReadEx
 * unprotect each datagram in place in the caller's buffer before parsing it,
 * so info->length excludes the tag (a protected datagram longer than len is
 * RTP_ERROR_TRUNCATED: leave room for the tag). A datagram shorter than the fixed header
 * still gives RTP_ERROR, and the session's own packets coming back are still
 * dropped with RTP_ERROR; any other datagram that fails the protection gives
 * RTP_ERROR_AUTH. rtpWrite gives RTP_ERROR_AUTH, sending nothing, when
 * libsrtp refuses to protect a packet: one whose sequence number the stream
 * sent before (rtpUseSequenceNumber), as a repeated index would reuse key
 * stream. The RTCP session attached at this call (rtpOpenEx or
 * rtpSetRTCPSession) is keyed as rtcpSetSrtp does, with the same keys.
 * Setting keys again replaces the old ones: the streams start afresh (new
 * rollover counters and replay windows) while the statistics run on.
 *
 * Every stream the session sends or receives, whatever its SSRC, uses these
 * keys; a stream is set up by libsrtp on its first packet (the only
 * allocation after this call).
 *
 * @param session a session
 * @param keys the suite and both keys, or NULL to turn protection off (the
 *        statistics are dropped with it; the attached RTCP session is turned
 *        off too)
 * @return 0; QEL_ERROR_INVALID for a null session, an unknown suite, a null
 *         key or a key length other than the suite's; QEL_ERROR_NO_MEMORY
 *         when the state cannot be built. On any failure the session and its
 *         RTCP session stay as they were.
 * Thread rules: while no other thread is inside any call on the session
 * (rtpWrite, rtpRead, rtpReadEx, its handler): the application serialises
 * it as it does rtpSetRemoteAddress. With protection on, the session is
 * read by one thread at a time (a libsrtp stream is not safe in two threads
 * at once); one thread may still send while another receives.
 */
QELRTP_API int32_t rtpSetSrtp(RtpSessionHandle session, const RtpSrtpKeys *keys);

/**
 * Protects an RTCP session from now on, or turns its protection off: the
 * reports it sends are SRTCP (encrypted, with the SRTCP index and the tag),
 * and every compound it receives is unprotected before processing. A
 * compound that fails (authentication, replay, too short) is dropped: it
 * never reaches the participant table or the receive handler, and it is
 * counted in the statistics of the RTP session the RTCP session is attached
 * to. rtcpCreateRTCPPacket and rtcpProcessCompoundRTCPPacket still work on
 * plain compounds.
 *
 * @param session an RTCP session
 * @param keys the suite and both keys, or NULL to turn protection off
 * @return 0; QEL_ERROR_INVALID for a null session, an unknown suite, a null
 *         key or a wrong key length; QEL_ERROR_NO_MEMORY when the state
 *         cannot be built. On any failure the session stays as it was.
 * Thread rules: any thread, also while the report timer and reception run
 * (the session's lock orders them); not at the same time as rtcpClose.
 */
QELRTP_API int32_t rtcpSetSrtp(RtcpSessionHandle session, const RtpSrtpKeys *keys);

/**
 * The datagrams refused so far: those of the RTP session and those of its
 * attached RTCP session, added together. All zero while protection is off.
 *
 * @param session a session
 * @param stats filled in
 * @return 0; QEL_ERROR_INVALID for a null session or null stats.
 * Thread rules: any thread, also while others read and write the session;
 * not at the same time as rtpSetSrtp, rtcpSetSrtp or rtpClose. The counts
 * are exact once the readers have returned.
 */
QELRTP_API int32_t rtpGetSrtpStats(RtpSessionHandle session, RtpSrtpStats *stats);

#ifdef __cplusplus
}
#endif

#endif
