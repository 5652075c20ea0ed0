/**
 * @file
 * qelrtp: the playout buffer, an optional component between rtpRead and the
 * decoder.
 *
 * The application puts each received packet (the buffer and RtpPacketInfo
 * that rtpRead, or the payload's unpacker, leaves, and the arrival time) and
 * asks at its media time for the next frame due. The buffer hands the frames
 * out in sequence order, each at its RTP timestamp plus the configured delay
 * (counted from the first packet's arrival), and puts in their place the
 * frames it knows are missing, so that the application can conceal them.
 *
 * Media time: arrival times and the `now` of rtpPlayoutGet are the
 * application's media clock in the units of the stream's RTP timestamps (as
 * for rtpReadEx), compared modulo 2^32: a later time may wrap past 0.
 *
 * What comes out:
 * - Reordering: a packet that arrives before its frame is due takes its
 *   place in sequence order, within a window of `capacity` sequence numbers
 *   counted from the next frame to hand out.
 * - Loss: a frame is reported lost (RTP_PLAYOUT_LOST) once a later frame of
 *   the same stream is held and the missing frame's time has come. Its
 *   length is the stream's frame step: the timestamp step between the last
 *   two consecutive frames handed out (not counting one with the marker set,
 *   one that set the timing anew or a step longer than 2 * delay), or before
 *   there is one the gap's share of the timestamps around it if that is no
 *   longer than 2 * delay; else 0, unknown. It is due that step after the
 *   frame before it (without a length, its share of the time up to the frame
 *   after the gap), but never later than the latest arrival put plus
 *   2 * delay. When
 *   nothing later is held the buffer only says that nothing is due
 *   (RTP_PLAYOUT_NOT_DUE): the end of a stream or a pause is not a loss.
 * - Drops: a duplicate, a packet whose place has been handed out or reported
 *   lost, one ahead of the window, one of another payload type, one longer
 *   than maxPayloadSize and one of the source the current one replaced are
 *   not stored; rtpPlayoutPut says why and the stats count each reason.
 * - Wrap: sequence numbers follow 65535 with 0, timestamps 2^32 - 1 with 0.
 * - Streams: a packet with an SSRC other than the current one starts a new
 *   stream. Frames still held of the old stream are handed out first, at
 *   their own times; the first frame of the new one has newStream set. A
 *   packet of the SSRC it replaced whose sequence number is not after the
 *   last one stored of that SSRC is dropped (RTP_PLAYOUT_OLD_SOURCE); a
 *   later one is that source coming back, which starts a new stream again.
 * - Sequence jumps: once no packet has come inside the window (or just
 *   behind it) for longer than the delay, two packets in a row outside it
 *   (ahead of it, or `capacity` or more behind the next frame to hand out)
 *   with consecutive sequence numbers, as from a sender that jumped its
 *   numbering, make the stream go on from the second. The packets outside
 *   before it are dropped, the frames held before the jump are handed out
 *   first, and no loss is reported for the numbers skipped. Stray packets
 *   mixed into a stream that goes on never move it.
 * - Timestamp jumps: a packet whose timestamp puts it more than `delay` away
 *   from where its arrival puts it (earlier than arrival - delay or later
 *   than arrival + 2 * delay) sets the timing anew: it is due at its arrival
 *   plus delay, and the stream's later packets are timed from it. A stored
 *   frame is thus never due later than its arrival plus 2 * delay; to drain
 *   the buffer at the end, get with `now` at the latest arrival plus
 *   2 * delay (or later): every frame held comes out.
 *
 * Bounds: the buffer never holds more than `capacity` frames, whatever is
 * put, and hands out only bytes that were put, each frame's own.
 *
 * Memory: rtpPlayoutOpen allocates one block through the core;
 * rtpPlayoutOpenFrom builds the buffer in the caller's memory of
 * rtpPlayoutGetAllocationSize bytes. After creation no call allocates, makes
 * a system call or blocks. rtpPlayoutPut copies the payload once into the
 * buffer; rtpPlayoutGet copies nothing.
 *
 * Threads: the buffer takes no lock. Calls on one buffer are serialised by
 * the application (a receiving thread that puts and a playing thread that
 * gets share one lock of the application's); different buffers may be used
 * on different threads at once. rtpPlayoutGetAllocationSize may be called
 * from any thread.
 *
 * Handles: rtpPlayoutClose accepts NULL and does nothing; the other
 * functions return QEL_ERROR_INVALID for a NULL handle or record.
 */
#ifndef QELRTP_PLAYOUT_H
#define QELRTP_PLAYOUT_H

#include <stdint.h>

#include "qelcore.h"
#include "qelrtp_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/** A playout buffer; the handle is opaque. */
typedef struct RtpPlayout *RtpPlayoutHandle;

/** What rtpPlayoutPut did with a packet: 0 stored, a positive value names why it was dropped. */
#define RTP_PLAYOUT_STORED 0
#define RTP_PLAYOUT_DUPLICATE 1    /**< a frame with its sequence number is held already */
#define RTP_PLAYOUT_LATE 2         /**< its place was handed out or reported lost, or lies behind the window */
#define RTP_PLAYOUT_AHEAD 3        /**< ahead of the window (see sequence jumps) */
#define RTP_PLAYOUT_WRONG_TYPE 4   /**< a payload type other than the stream's */
#define RTP_PLAYOUT_TOO_LONG 5     /**< a payload longer than maxPayloadSize */
#define RTP_PLAYOUT_FULL 6         /**< every slot holds a frame (while an old stream is handed out) */
#define RTP_PLAYOUT_OLD_SOURCE 7   /**< a late packet of the SSRC that the current stream replaced */

/** What rtpPlayoutGet hands out. */
#define RTP_PLAYOUT_NOT_DUE 0 /**< nothing is due at this time, or nothing is held */
#define RTP_PLAYOUT_FRAME 1   /**< the next frame, with its payload */
#define RTP_PLAYOUT_LOST 2    /**< the next frame is missing and its time has come: conceal it */

/** Settings of a playout buffer, fixed at creation. */
typedef struct RtpPlayoutConfig {
    int32_t capacity;       /**< frames held at most, 1 to 4096; also the reorder window in sequence numbers */
    int32_t maxPayloadSize; /**< the longest payload kept, in bytes, 1 to 65535 */
    uint32_t delay;         /**< playout delay in timestamp units (480 is 60 ms at 8 kHz), 0 to 2^30 */
    int32_t payloadType;    /**< the stream's payload type, 0 to 127; -1: each stream's first packet's */
} RtpPlayoutConfig;

/**
 * One frame handed out by rtpPlayoutGet, or the place of a lost one.
 */
typedef struct RtpPlayoutFrame {
    const uint8_t *payload;  /**< the payload bytes as put, inside the buffer's memory; NULL when lost.
                                  Valid until the next rtpPlayoutPut or rtpPlayoutClose on the buffer. */
    int32_t length;          /**< payload bytes; 0 when lost */
    uint32_t ssrc;           /**< the frame's stream */
    uint32_t timestamp;      /**< RTP timestamp; for a lost frame the interpolated one */
    uint32_t duration;       /**< timestamp step from the frame before it in the stream (0 for a stream's
                                  first); for a lost frame its estimated length to conceal, 0 when unknown */
    uint16_t sequenceNumber; /**< RTP sequence number (of the missing packet when lost) */
    uint8_t payloadType;     /**< the packet's payload type; the stream's when lost */
    uint8_t marker;          /**< the packet's marker bit; 0 when lost */
    uint8_t newStream;       /**< 1 on the first frame handed out of a stream: the first SSRC and each
                                  SSRC change; 0 otherwise */
} RtpPlayoutFrame;

/** Counts since creation, filled by rtpPlayoutGetStats. */
typedef struct RtpPlayoutStats {
    uint32_t packets;          /**< packets put (every rtpPlayoutPut that returned 0 or a drop reason) */
    uint32_t stored;           /**< of them stored (RTP_PLAYOUT_STORED) */
    uint32_t duplicates;       /**< dropped as RTP_PLAYOUT_DUPLICATE */
    uint32_t late;             /**< dropped as RTP_PLAYOUT_LATE */
    uint32_t ahead;            /**< dropped as RTP_PLAYOUT_AHEAD */
    uint32_t wrongPayloadType; /**< dropped as RTP_PLAYOUT_WRONG_TYPE */
    uint32_t tooLong;          /**< dropped as RTP_PLAYOUT_TOO_LONG */
    uint32_t full;             /**< dropped as RTP_PLAYOUT_FULL */
    uint32_t oldSource;        /**< dropped as RTP_PLAYOUT_OLD_SOURCE */
    uint32_t played;           /**< frames handed out (RTP_PLAYOUT_FRAME) */
    uint32_t lost;             /**< frames reported lost (RTP_PLAYOUT_LOST) */
    uint32_t streams;          /**< streams begun: the first SSRC and each SSRC change */
    uint32_t sequenceJumps;    /**< sequence jumps followed within a stream */
    uint32_t timingResets;     /**< packets that set the timing anew (timestamp jumps) */
    int32_t held;              /**< frames held now, 0 to capacity */
} RtpPlayoutStats;

/**
 * Bytes that rtpPlayoutOpenFrom needs for a buffer with these settings: the
 * record, its slots and room for capacity payloads of maxPayloadSize bytes.
 *
 * @return the size; -1 when config is NULL, a setting is out of its range
 *         (RtpPlayoutConfig) or the size would exceed INT32_MAX.
 * Thread rules: any thread.
 */
QELRTP_API int32_t rtpPlayoutGetAllocationSize(const RtpPlayoutConfig *config);
/**
 * Builds an empty playout buffer in memory that the caller supplies and
 * keeps until after rtpPlayoutClose. The settings are copied.
 *
 * @param buffer     memory for the buffer, aligned as malloc aligns
 * @param bufferSize its size; at least rtpPlayoutGetAllocationSize(config)
 * @return the handle (the address of buffer); NULL when the settings are
 *         refused by rtpPlayoutGetAllocationSize, buffer is NULL or
 *         misaligned, or bufferSize is too small (buffer untouched).
 */
QELRTP_API RtpPlayoutHandle rtpPlayoutOpenFrom(const RtpPlayoutConfig *config, void *buffer, int32_t bufferSize);
/**
 * Builds an empty playout buffer as rtpPlayoutOpenFrom does, in memory that
 * the library allocates and rtpPlayoutClose frees.
 *
 * @return the handle; NULL when the settings are refused or the memory
 *         cannot be had.
 */
QELRTP_API RtpPlayoutHandle rtpPlayoutOpen(const RtpPlayoutConfig *config);
/**
 * Ends a playout buffer: frees its memory when rtpPlayoutOpen allocated it
 * (memory given to rtpPlayoutOpenFrom is the caller's again). Frames still
 * held are dropped; the handle and frame payloads must not be used again.
 *
 * @param playout a buffer, or NULL (nothing happens)
 * @return 0.
 */
QELRTP_API int32_t rtpPlayoutClose(RtpPlayoutHandle playout);
/**
 * Puts one received packet: copies its payload, the bytes from
 * info->dataOffset up to info->length of buffer, into a free slot with the
 * packet's SSRC, sequence number, timestamp, marker and payload type, or
 * drops it (see the file's description for the rules).
 *
 * @param buffer      the packet as rtpRead (and possibly an unpacker) left it
 * @param info        its RtpPacketInfo; dataOffset and length count from
 *                    the start of buffer
 * @param arrivalTime the media clock when the packet arrived
 * @return RTP_PLAYOUT_STORED (0) when stored, or the positive reason it was
 *         dropped (RTP_PLAYOUT_DUPLICATE to RTP_PLAYOUT_OLD_SOURCE), each
 *         counted in the stats; QEL_ERROR_INVALID when playout, buffer or
 *         info is NULL or not 0 <= dataOffset <= length (nothing is read,
 *         stored or counted).
 * Thread rules: serialised with every other call on the buffer.
 */
QELRTP_API int32_t rtpPlayoutPut(RtpPlayoutHandle playout, const void *buffer, const RtpPacketInfo *info,
                                 uint32_t arrivalTime);
/**
 * Hands out the next frame in sequence order if its time has come at `now`,
 * or reports it lost, or says that nothing is due. Each call hands out at
 * most one frame or one loss: call until it returns RTP_PLAYOUT_NOT_DUE.
 *
 * @param now   the media clock now
 * @param frame filled on RTP_PLAYOUT_FRAME and RTP_PLAYOUT_LOST; untouched
 *              otherwise. The payload stays in the buffer, whose slot is
 *              free again (see RtpPlayoutFrame.payload).
 * @return RTP_PLAYOUT_FRAME, RTP_PLAYOUT_LOST or RTP_PLAYOUT_NOT_DUE (0);
 *         QEL_ERROR_INVALID when playout or frame is NULL.
 * Thread rules: serialised with every other call on the buffer.
 */
QELRTP_API int32_t rtpPlayoutGet(RtpPlayoutHandle playout, uint32_t now, RtpPlayoutFrame *frame);
/**
 * Copies the buffer's counts since creation.
 *
 * @return 0; QEL_ERROR_INVALID when playout or stats is NULL.
 * Thread rules: serialised with every other call on the buffer.
 */
QELRTP_API int32_t rtpPlayoutGetStats(RtpPlayoutHandle playout, RtpPlayoutStats *stats);

#ifdef __cplusplus
}
#endif

#endif
