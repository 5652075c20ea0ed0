/**
 * @file
 * qelrtp: RTCP module, sessions, participants and statistics, reports and
 * reception.
 */
#ifndef QELRTP_RTCP_H
#define QELRTP_RTCP_H

#include <stdint.h>
#include <sys/socket.h>

#include "qelrtp_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Sender information as rtcpGetSourceInfo reports it. */
typedef struct RtcpSourceSenderInfo {
    uint32_t valid;        /**< own SSRC: RTP sent since the last SR; other SSRC: 1 while the source is live */
    uint32_t ntpMsw;       /**< NTP timestamp, whole seconds */
    uint32_t ntpLsw;       /**< NTP timestamp, fraction of a second */
    uint32_t rtpTimestamp; /**< RTP timestamp that belongs to the NTP timestamp */
    uint32_t packetCount;  /**< packets sent */
    uint32_t octetCount;   /**< payload octets sent */
} RtcpSourceSenderInfo;

/** One report block as rtcpGetSourceInfo reports it. */
typedef struct RtcpSourceReportInfo {
    uint32_t valid;              /**< 1 when the block is filled (0 for the own SSRC) */
    uint32_t fractionLost;       /**< fraction lost in the last interval, in 256ths, 0 to 255 */
    uint32_t cumulativeLost;     /**< 24-bit two's complement count, not sign-extended */
    uint32_t extendedHighestSeq; /**< cycles times 65536 plus the highest sequence number */
    uint32_t jitter;             /**< interarrival jitter in timestamp units */
    uint32_t lastSr;             /**< middle 32 bits of the NTP time of the last SR; 0 while none */
    uint32_t delaySinceLastSr;   /**< delay since that SR, in 1/65536 s; 0 while none */
} RtcpSourceReportInfo;

/** What a session knows of one source (or of itself), filled by rtcpGetSourceInfo. */
typedef struct RtcpSourceInfo {
    uint32_t isSelf;                       /**< 1 when the SSRC asked for is the session's own */
    RtcpSourceSenderInfo senderInfo;       /**< the own sending, or the source's last SR */
    RtcpSourceReportInfo reportFromSource; /**< what the source said about us */
    RtcpSourceReportInfo reportToSource;   /**< what we last said about the source */
    char cname[255];                       /**< CNAME text, zero-filled; 255 characters fill it with no terminator */
} RtcpSourceInfo;

/* ---- Module ---------------------------------------------------------- */

/**
 * Starts the RTCP module, once per user.
 *
 * Starts the core and gives the calling thread a select engine with room for
 * 2048 fds and 1024 timers (a use is added when the thread has one). Until
 * this start is stopped, and while no later start is still running, that
 * engine and its timer queue are the module's: they serve the sessions
 * opened from threads without an engine of their own. The first successful
 * call (also the first after the last rtcpEnd) sets the local address to 0
 * (any) and reads up to 20 of the host's IPv4 addresses, by which a session
 * recognises its own reports coming back.
 *
 * @return 0; the core's status when the core does not start;
 *         RTCP_ERROR_INIT (-350) when the engine, its timer queue or the
 *         host's addresses cannot be had, or the module cannot note the
 *         engine (the core is stopped again and the count of users is
 *         unchanged).
 * Thread rules: rtcpInit, rtcpInitEx and rtcpEnd may be called from any
 * thread, also at the same time; the local address is set while no other
 * thread opens a session or sets it. The thread that starts the module
 * drives its engine (QelSelectRunOnce).
 */
QELRTP_API int32_t rtcpInit(void);
/**
 * rtcpInit, then, on success, sets the local address that later sessions
 * bind to and join multicast groups on (host order, 0 for any).
 *
 * @return the result of rtcpInit; after a failure the previous local address stays.
 */
QELRTP_API int32_t rtcpInitEx(uint32_t localAddress);
/**
 * Sets the local address for the sessions opened from now on (host order, 0
 * for any). The first rtcpInit resets it to 0, so set it after that call.
 *
 * @return 0.
 */
QELRTP_API int32_t rtcpSetLocalAddress(uint32_t localAddress);
/**
 * Drops one use of the RTCP module: drops one engine use that a start made
 * and stops the core once. The use dropped is that of the calling thread's
 * own engine when a start on this thread made it, otherwise that of the
 * latest start not yet stopped (also when its thread has ended). Call once
 * per successful rtcpInit or rtcpInitEx, after the sessions are closed (at
 * least those registered with the engine whose last use this drops). The
 * local address and the host's addresses are kept.
 *
 * @return the core's result of dropping the engine use (QEL_ERROR_INVALID
 *         when no start is left to stop).
 * Thread rules: any thread, also at the same time as other starts and
 * stops, but not from inside QelSelectRunOnce of the engine it drops.
 */
QELRTP_API int32_t rtcpEnd(void);

/* ---- Sessions -------------------------------------------------------- */

/**
 * Bytes that rtcpOpenFrom needs for a session with room for maxParticipants
 * sources: the session record followed by its participant table.
 *
 * @return the size; -1 when maxParticipants is negative or the size would
 *         not fit in a signed 32-bit count.
 */
QELRTP_API int32_t rtcpGetAllocationSize(int32_t maxParticipants);
/**
 * Opens an RTCP session in the caller's memory.
 *
 * Builds the session in `buffer` (aligned for a pointer, at least
 * rtcpGetAllocationSize(maxParticipants) bytes), binds a UDP socket to the
 * module's local address and `port` (0: the system chooses) and registers it
 * with the calling thread's engine, or the module's when the thread has none,
 * so that received RTCP is processed from now on. No report is sent until
 * rtcpSetRemoteAddress. The socket's send and receive buffers keep the
 * system's size and are raised to 8192 bytes only where that size is
 * smaller.
 *
 * @param ssrc            the session's own SSRC
 * @param cname           the CNAME text, at most 255 characters
 * @param maxParticipants sources the table has room for
 * @return the handle (the buffer's address), or null: for a null cname or
 *         buffer, a CNAME of more than 255 characters, a negative
 *         allocation size or one above bufferSize (the buffer is then left
 *         untouched), or a socket, bind or lock that fails (the buffer is
 *         then zeroed). rtcpClose leaves the memory to the caller.
 */
QELRTP_API RtcpSessionHandle rtcpOpenFrom(uint32_t ssrc, uint16_t port, const char *cname,
                                          int32_t maxParticipants, void *buffer, int32_t bufferSize);
/**
 * rtcpOpenFrom in memory that the library allocates, with room for 50
 * sources; rtcpClose frees it.
 *
 * @return the handle, or null when the memory cannot be had or rtcpOpenFrom
 *         fails (nothing is then left open or allocated).
 */
QELRTP_API RtcpSessionHandle rtcpOpen(uint32_t ssrc, uint16_t port, const char *cname);
/**
 * Closes a session: cancels the report timer, unregisters and destroys the
 * socket and frees the memory if rtcpOpen allocated it. Sends no BYE and no
 * last report. Once it returns, no callback of the session runs again.
 *
 * @return 0; RTP_ERROR (-1) for a null handle.
 * Thread rules: any thread, but not from the session's own receive handler,
 * and not while another thread still calls the session's functions.
 */
QELRTP_API int32_t rtcpClose(RtcpSessionHandle session);
/**
 * Sets the peer's RTCP address and starts the reports: a compound report
 * goes there every 5 seconds, from the engine the session registered with.
 * That engine is given room for the report timer when it has none left (as
 * the engine of a thread that started only the RTP module, which asks room
 * for no timers). While the reports run, a new address takes effect at the
 * next report and the period is kept. An ip or port of 0 acts as rtcpStop.
 *
 * When the address cannot be built or the timer does not start, the session
 * sends no reports; calling again retries.
 */
QELRTP_API void rtcpSetRemoteAddress(RtcpSessionHandle session, uint32_t ip, uint16_t port);
/**
 * Stops the reports and forgets the sources: cancels the report timer,
 * empties the participant table, clears the collision and the own sending
 * counters, and drops a BYE not yet sent. The socket stays registered, so
 * received RTCP fills the table again; the SSRC, CNAME, remote address and
 * receive handler are kept.
 *
 * @return 0.
 */
QELRTP_API int32_t rtcpStop(RtcpSessionHandle session);
/**
 * Joins the multicast group groupIp on the session's socket, on the
 * module's local address. The reports go to the group only once its address
 * is given to rtcpSetRemoteAddress.
 *
 * @return 0; the core's status when the join fails; QEL_ERROR_INVALID when
 *         an address cannot be built.
 */
QELRTP_API int32_t rtcpSetGroupAddress(RtcpSessionHandle session, uint32_t groupIp);
/**
 * Sets how many router hops the session's reports to a multicast group may
 * cross (the IP time to live); without it the system's default of 1 holds.
 *
 * @param session a session
 * @param ttl     0 to 255
 * @return 0; QEL_ERROR_INVALID for a ttl outside 0 to 255; the core's status
 *         when the system refuses it.
 * Thread rules: any thread, also while reports are being sent.
 */
QELRTP_API int32_t rtcpSetMulticastTtl(RtcpSessionHandle session, int32_t ttl);
/**
 * @return the local port the session's socket is bound to (the one the
 *         system chose for port 0); 0 when it cannot be read.
 */
QELRTP_API uint16_t rtcpGetPort(RtcpSessionHandle session);
/** @return the session's own SSRC. */
QELRTP_API uint32_t rtcpGetSSRC(RtcpSessionHandle session);
/**
 * Gives the session a new own SSRC, as after a collision, and clears the
 * collision (rtcpCheckSSRCCollision gives 0 again); the participant table
 * and the own counters are kept. A BYE still due for the SSRC that collided
 * is not lost: the next report carries it, for that old SSRC, behind the SR
 * or RR and SDES of the new one. So a host may call rtpRegenSSRC and
 * rtcpSetSSRC as soon as it learns of the collision, before or after the
 * next report.
 *
 * @return 0.
 */
QELRTP_API int32_t rtcpSetSSRC(RtcpSessionHandle session, uint32_t ssrc);
/**
 * @return 1 while a collision is pending: a packet carrying the own SSRC was
 *         seen, whether or not the BYE has gone out yet, until rtcpSetSSRC or
 *         rtcpStop; else 0. A collision makes one BYE due, for the SSRC
 *         that collided (see rtcpSetSSRC).
 */
QELRTP_API int32_t rtcpCheckSSRCCollision(RtcpSessionHandle session);
/**
 * Installs, replaces or removes the handler called, on the engine's thread
 * and with no lock held, after each received RTCP datagram was processed;
 * null only ends the calls, reception goes on.
 *
 * Once this returns, the handler it replaced or removed is not running and
 * never runs again with its context, which the caller may then free: a call
 * from another thread waits for a run of the reception callback that may
 * have read the old pair (later runs are not waited for, however busy the
 * socket). From the engine's own thread, inside a handler, it does not wait.
 *
 * @return 0.
 * Thread rules: any thread; the caller must not hold what the running
 * handler waits for.
 */
QELRTP_API int32_t rtcpSetRTCPRecvEventHandler(RtcpSessionHandle session, RtcpReceiveHandler handler,
                                               void *context);

/* ---- Participants and statistics ------------------------------------- */

/**
 * Accounts one received RTP packet to its source: creates the source's
 * entry when there is room and updates its sequence, loss and jitter
 * statistics. rtpReadEx calls it; an application may call it for a stream
 * it carries itself.
 *
 * The participant table: a source gets an entry with its first RTP packet
 * or its first SR or RR. It stays on probation until two of its packets
 * arrive in sequence (RFC 3550 A.1; at once when its first sequence number
 * is 1), and no report block is sent about it before that. When the table is
 * full, a new source takes, in this order: the first entry of a source that
 * said BYE; else the entry of the source silent longest, if that is five
 * reports or more (a source is heard through its RTP packets and its SRs
 * and RRs; the reports counted are those rtcpCreateRTCPPacket builds, one
 * every 5 s with the report timer); else the oldest entry still on probation
 * of a source that never sent an SR or RR. Only when every entry belongs to a
 * live source that has left probation or sent a report does the new source
 * get no entry (its next packet tries again). A timed-out entry stays in the
 * table, found and enumerated as before, until a new source takes it; a
 * packet from its source makes it current again.
 *
 * @param ssrc, timestamp, sequenceNumber  from the packet's RTP header
 * @param arrivalTime the arrival on the application's clock, in the units of
 *                    the RTP timestamp (the jitter needs both at one rate)
 * @return 0, also when the packet could not be accounted (no room, a
 *         departed source); RTCP_ERROR_SSRC_COLLISION (-351) when ssrc is the
 *         session's own: the collision is recorded, nothing is accounted.
 * Thread rules: any thread; takes the session's lock briefly; allocates nothing.
 */
QELRTP_API int32_t rtcpRTPPacketRecv(RtcpSessionHandle session, uint32_t ssrc, uint32_t arrivalTime,
                                     uint32_t timestamp, uint16_t sequenceNumber);
/**
 * Accounts one sent RTP packet: counts it and its `bytes` payload octets and
 * records the wall-clock time with its RTP `timestamp`, so that the next
 * report is a sender report. rtpWrite calls it.
 *
 * @return 0; RTCP_ERROR_SSRC_COLLISION (-351) while a collision is pending
 *         (the packet is accounted all the same).
 * Thread rules: any thread; takes the session's lock briefly; allocates nothing.
 */
QELRTP_API int32_t rtcpRTPPacketSent(RtcpSessionHandle session, int32_t bytes, uint32_t timestamp);
/**
 * Finds the first live participant (sources that said BYE are skipped).
 *
 * @param ssrc receives its SSRC; untouched when there is none
 * @return its index, or -1.
 */
QELRTP_API int32_t rtcpGetEnumFirst(RtcpSessionHandle session, uint32_t *ssrc);
/**
 * Finds the next live participant after `index` (from the first for a
 * negative index).
 *
 * @param ssrc receives its SSRC; untouched when there is none
 * @return its index, or -1.
 */
QELRTP_API int32_t rtcpGetEnumNext(RtcpSessionHandle session, int32_t index, uint32_t *ssrc);
/**
 * Calls callback(session, ssrc) for each live participant in table order,
 * with no lock held (the callback may call the session's functions). A
 * source created behind the current position during the walk is visited.
 *
 * @return 1 when the walk reached the end; 0 when the callback returned
 *         nonzero and stopped it.
 */
QELRTP_API int32_t rtcpEnumParticipants(RtcpSessionHandle session, RtcpEnumCallback callback);
/**
 * Fills `info` with what the session knows of `ssrc`: for the own SSRC its
 * sending counters and CNAME (both report groups then have valid 0 and are
 * otherwise not written); for a source, its last sender information, what it
 * last reported about us, what we last reported about it and its CNAME.
 * cumulativeLost is the 24-bit field as sent, not sign-extended.
 *
 * @return 0; RTCP_ERROR_UNKNOWN_SOURCE (-352) when the SSRC is neither the
 *         own nor a source in the table (a source that said BYE is no
 *         longer in it); `info` is then not written.
 * Thread rules: any thread; a consistent copy taken under the session's lock.
 */
QELRTP_API int32_t rtcpGetSourceInfo(RtcpSessionHandle session, uint32_t ssrc, RtcpSourceInfo *info);

/* ---- Reports and reception ------------------------------------------- */

/**
 * Builds the session's compound report into the caller's buffer: an SR when
 * RTP was sent since the last SR (else an RR) with a report block for each
 * valid source (past probation) heard since its last block, an SDES with the
 * session's CNAME and, once after each SSRC collision, a BYE for the SSRC
 * that collided. The result is at most 1048 bytes.
 *
 * A report holds at most 31 blocks. The sources take turns: each report's
 * walk over the table starts where the last one stopped and wraps around,
 * so that with N valid sources heard, each gets a block within
 * ceil(N / 31) reports.
 *
 * Building moves the session on: it clears the sent-since-report flag when
 * it writes an SR, closes the reception interval of each source it writes a
 * block about (and only of those: a source left out keeps its interval open
 * for its next block), marks a pending BYE as sent, and counts the report
 * for the table's time-outs (see rtcpRTPPacketRecv). A report block's DLSR
 * is the time from the arrival of the source's last SR to this call (0
 * while none came). Nothing is written past the capacity: a block that does
 * not fit is left out and goes, first, into the next report; an SDES or BYE
 * that does not fit is left out (the BYE then goes with a later report).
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
 *   SDES:   every item of every chunk is walked to the zero byte that ends
 *           the chunk's items; a CNAME item, wherever it stands, goes into
 *           the existing entry of the chunk's SSRC; no entry is created.
 *           Only the chunks' SSRC words are converted; item bytes stay as
 *           received.
 *   BYE:    each listed source that has an entry is marked departed.
 *   others: passed over.
 * A body of 0 bytes does nothing. Parts that do not lie wholly inside the
 * body are cut off: an SR shorter than 24 bytes keeps only its sender's
 * entry, and only the report blocks, BYE SSRCs and SDES chunks that fit are
 * read; the SDES walk ends at an item that runs past the body, and a CNAME
 * whose text runs past it is not taken.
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

/* ---- Addresses of either family -------------------------------------- */

/**
 * Sets the peer's RTCP address, of either family, and starts the reports as
 * rtcpSetRemoteAddress does. On an IPv6 session (one opened by rtpOpenAt at
 * an IPv6 address) an IPv4 address is sent to as IPv4-mapped. The
 * unspecified address or port 0 acts as rtcpStop. Reports always leave from
 * the session's own bound socket.
 *
 * @param remote AF_INET (sockaddr_in) or AF_INET6 (sockaddr_in6)
 * @return 0, also when the reports are stopped; QEL_ERROR_INVALID for a
 *         NULL session or remote, or another family;
 *         QEL_STATUS_FROM_ERRNO(EAFNOSUPPORT) for an IPv6 address given to
 *         an IPv4 session (nothing changes); the core's status when the
 *         report timer does not start (the address is kept: calling again
 *         retries).
 * Thread rules: any thread, as rtcpSetRemoteAddress.
 */
QELRTP_API int32_t rtcpSetRemote(RtcpSessionHandle session, const struct sockaddr *remote);
/**
 * The address the session's socket is bound to, with the port the system
 * chose for port 0; an IPv4-mapped address is given as AF_INET.
 *
 * @return 0; QEL_ERROR_INVALID for a NULL session or local; the core's
 *         status when the system cannot tell it.
 * Thread rules: any thread while the session is open.
 */
QELRTP_API int32_t rtcpGetLocal(RtcpSessionHandle session, struct sockaddr_storage *local);
/**
 * The source address of the compound being processed: inside the receive
 * handler, that of the datagram the handler is called for; afterwards, that
 * of the last compound received. An IPv4 source is given as AF_INET, also
 * on a dual-stack session. The session's own reports coming back and
 * compounds that SRTCP refuses do not count as received; a compound that
 * is processed counts even when it turns out malformed. rtcpStop does not
 * forget it.
 *
 * @return 0; QEL_ERROR_NOT_FOUND when no compound has been received yet
 *         (*from is then untouched); QEL_ERROR_INVALID for a NULL session or
 *         from.
 * Thread rules: any thread; a consistent copy taken under the session's
 * lock. Outside the handler, a compound arriving meanwhile may replace it.
 */
QELRTP_API int32_t rtcpGetLastSource(RtcpSessionHandle session, struct sockaddr_storage *from);

#ifdef __cplusplus
}
#endif

#endif
