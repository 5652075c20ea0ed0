/**
 * @file
 * qelrtp: shared types of the exported interface.
 *
 * Everything here is plain C11; the header is usable from C and C++.
 * IPv4 addresses are uint32_t values in host byte order (127.0.0.1 is
 * 0x7F000001); 0 means "any". Ports are uint16_t in host order; port 0 lets
 * the system choose a free port.
 */
#ifndef QELRTP_TYPES_H
#define QELRTP_TYPES_H

#include <stdint.h>

#if defined(QELRTP_BUILDING_LIBRARY)
#define QELRTP_API __attribute__((visibility("default")))
#else
#define QELRTP_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/** Status codes of the library. Core (platform) statuses are listed in qelcore.h. */
#define RTP_ERROR (-1)                    /**< malformed or own RTP packet; rtcpClose(NULL) */
#define RTP_ERROR_CLOSED (-2)             /**< rtpRead or rtpReadEx met rtpClose on the session: stop reading */
#define RTP_ERROR_TRUNCATED (-3)          /**< a datagram longer than the buffer; consumed, not parsed */
#define RTP_ERROR_FOREIGN (-4)            /**< the session's source policy refused the datagram's sender; consumed, not parsed, not accounted */
#define RTP_ERROR_OUT_OF_RANGE (-5)       /**< tone index beyond the tones received */
#define RTP_ERROR_AUTH (-6)               /**< SRTP or SRTCP refused the datagram (authentication, replay, too short); consumed, not parsed */
#define RTP_ERROR_RTCP (-7)               /**< with RTCP multiplexing on, the datagram on the RTP port was RTCP: handed to the RTCP session, not media */
#define RTCP_ERROR_INIT (-350)            /**< an RTCP module start step after the core's start failed */
#define RTCP_ERROR_SSRC_COLLISION (-351)  /**< a packet carried the session's own SSRC, or a collision is pending */
#define RTCP_ERROR_UNKNOWN_SOURCE (-352)  /**< no participant with the requested SSRC */
#define RTCP_ERROR_BAD_PACKET (-354)      /**< a compound packet's length fields overrun the datagram */

/**
 * A status in words, for messages to people.
 *
 * Every status the interface returns has its own English phrase: 0, the
 * library's codes above, the core's codes in qelcore.h and the system's
 * failures that the core passes on as -1000 - errno (as the C library
 * describes that errno, untranslated). Any other value gives
 * "unknown status".
 *
 * @param status a status returned by any function of the interface, or any value
 * @return a constant, zero-terminated phrase without a final period; never
 *         null, never changed or freed afterwards. No error codes.
 * Thread rules: any thread, at any time, also before rtpInit; allocates nothing.
 */
QELRTP_API const char *qelrtpStatusText(int32_t status);

/** An RTP session; the handle is opaque. */
typedef struct RtpSession *RtpSessionHandle;
/** An RTCP session; the handle is opaque. */
typedef struct RtcpSession *RtcpSessionHandle;

/** Called on the engine's thread when an RTP session's socket is readable. */
typedef void (*RtpEventHandler)(RtpSessionHandle session, void *context);
/**
 * Called on the engine's thread after a received RTCP datagram was processed;
 * for RTCP taken off the RTP port (rtpSetRtcpMux), on the thread of the read.
 */
typedef void (*RtcpReceiveHandler)(RtcpSessionHandle session, void *context, uint32_t ssrc);
/** Called once per live participant; return nonzero to stop the enumeration. */
typedef int32_t (*RtcpEnumCallback)(RtcpSessionHandle session, uint32_t ssrc);

/**
 * Describes one RTP packet in the caller's buffer.
 *
 * Sending: dataOffset is where the next header goes, in front of what is
 * already in the buffer; every packer lowers it by its header size and
 * rtpPack finally sets length to the datagram's size counted from dataOffset.
 * Receiving: length is the size received less any padding, counted from the
 * start of the buffer; dataOffset is where the part not yet parsed begins and
 * every unpacker raises it past its header.
 */
typedef struct RtpPacketInfo {
    uint32_t timestamp;      /**< RTP timestamp */
    uint32_t marker;         /**< only the least significant bit is sent; 0 or 1 on receipt */
    uint8_t payloadType;     /**< 7 bits used */
    uint32_t ssrc;           /**< written on receipt only; a session always sends its own */
    uint16_t sequenceNumber; /**< written with the number sent or received */
    int32_t dataOffset;      /**< byte offset into the caller's buffer */
    int32_t length;          /**< byte count, see above */
} RtpPacketInfo;

/**
 * A byte buffer. For building RTCP, length is the capacity on the way in and
 * the bytes written on the way out; for processing it is the datagram's size.
 */
typedef struct RtcpBuffer {
    int32_t length; /**< capacity or bytes written (building), datagram size (processing) */
    uint8_t *data;  /**< the bytes */
} RtcpBuffer;

#ifdef __cplusplus
}
#endif

#endif
