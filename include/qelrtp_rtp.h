/**
 * @file
 * qelrtp: RTP module, sessions, packets and the binding to RTCP.
 *
 * Addresses: IPv4 addresses are uint32_t in host byte order, so 127.0.0.1
 * is 0x7F000001; 0 means "any". Ports are uint16_t in host order; port 0
 * lets the system choose a free port.
 *
 * Statuses: 0 is success; RTP_ERROR (-1) is a malformed packet or the
 * session's own packet coming back; RTP_ERROR_CLOSED (-2) tells a reader
 * that the session is being closed; RTP_ERROR_TRUNCATED (-3) a datagram
 * longer than the buffer; RTP_ERROR_FOREIGN (-4) a datagram from a sender
 * that the session's source policy refuses; RTP_ERROR_RTCP (-7) RTCP on the
 * RTP port, handed to the RTCP session (rtpSetRtcpMux); any other negative
 * value is a core status (qelcore.h) passed back unchanged.
 *
 * Threads: the RTP side takes no lock (a session under RTP_SOURCE_LATCH
 * holds one of its own for a few instructions per packet, never while it
 * calls out or waits). Calls that change a session (rtpWrite
 * and rtpPack with their sequence counter, rtpRegenSSRC,
 * rtpSetRemoteAddress, rtpSetEventHandler, rtpUseSequenceNumber,
 * rtpSetRTCPSession, rtpClose) are serialised by the application. One thread
 * may send while another receives. rtpInit, rtpInitEx and rtpEnd may be
 * called from any thread, also at the same time; the local address (set by
 * rtpSetLocalAddress and rtpInitEx) is set while no other thread opens a
 * session or sets it.
 *
 * Handles: rtpClose, rtpSetEventHandler and rtpSetRemoteAddress accept NULL
 * and do nothing; the calls taking a struct sockaddr (below) give
 * QEL_ERROR_INVALID for NULL; every other session function requires a
 * valid handle.
 *
 * Addresses of either family: rtpOpenAt opens a session at an IPv4 or IPv6
 * address, given as a struct sockaddr (sockaddr_in or sockaddr_in6, port
 * included, in network order as the system takes them). A session at the
 * IPv6 address :: is dual stack: it receives IPv4 too, and sends to IPv4
 * peers as IPv4-mapped addresses. The IPv4 calls (rtpSetRemoteAddress,
 * rtpSetGroupAddress, rtpGetPort) work on sessions of either family.
 */
#ifndef QELRTP_RTP_H
#define QELRTP_RTP_H

#include <stdint.h>
#include <sys/socket.h>

#include "qelrtp_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Module ---------------------------------------------------------- */

/**
 * Starts the RTP module, once per user; each successful call is matched by
 * one rtpEnd.
 *
 * Starts the core and gives the calling thread a select engine (a use is
 * added when it has one), with room for no timers. Until this start is
 * stopped, and while no later start is still running, that engine is the
 * module's: it serves the sessions whose handler is installed from a thread
 * without an engine of its own. The first call also reads up to 20 of the
 * host's IPv4 addresses, by which a session recognises its own packets
 * coming back, and seeds the generator of initial sequence numbers and
 * SSRCs.
 *
 * @return 0; the core's status when the core does not start, the host's
 *         addresses cannot be read or the engine cannot be built (the core
 *         is stopped again and the count of users is unchanged);
 *         QEL_ERROR_NO_MEMORY when the module cannot note the engine.
 * Thread rules: any thread, also at the same time as other starts and
 * stops. The thread that starts the module drives its engine with
 * QelSelectRunOnce.
 */
QELRTP_API int32_t rtpInit(void);
/**
 * rtpInit, then stores localAddress as the address that later sessions bind
 * to and join multicast groups on (host order, 0 for any).
 *
 * @return the result of rtpInit. The address is stored unless that result
 *         is exactly -1.
 */
QELRTP_API int32_t rtpInitEx(uint32_t localAddress);
/**
 * Sets the local address for the sessions opened from now on and for group
 * joins (host order, 0 for any). May be called before rtpInit; the module
 * never resets it.
 *
 * @return 0.
 */
QELRTP_API int32_t rtpSetLocalAddress(uint32_t localAddress);
/**
 * Undoes one successful rtpInit: drops one engine use that a start made and
 * stops the core. The use dropped is that of the calling thread's own engine
 * when a start on this thread made it, otherwise that of the latest start
 * not yet stopped (also when its thread has ended). The last call clears the
 * random generator, so the next first rtpInit seeds it again. The local
 * address and the host's addresses are kept.
 * Close the sessions first: at least those registered with the engine whose
 * last use this drops.
 * Thread rules: any thread, also at the same time as other starts and
 * stops, but not from inside QelSelectRunOnce of the engine it drops.
 */
QELRTP_API void rtpEnd(void);

/* ---- Sessions -------------------------------------------------------- */

/**
 * @return the size in bytes of a session record: the least bufferSize that
 *         rtpOpenFrom accepts.
 */
QELRTP_API int32_t rtpGetAllocationSize(void);
/**
 * Opens a session in memory that the caller supplies and keeps until after
 * rtpClose.
 *
 * Binds a UDP socket to the module's local address and `port`, blocking,
 * with broadcast enabled; its send and receive buffers keep the system's
 * size and are raised to 8192 bytes only where that size is smaller. Draws
 * a random initial sequence number and generates the SSRC as rtpRegenSSRC
 * does.
 *
 * @param port        local port; 0 lets the system choose (see rtpGetPort)
 * @param ssrcPattern bits forced to 1 in every SSRC of the session
 * @param ssrcMask    bits of the random SSRC that are cleared before the
 *                    pattern is applied
 * @param buffer      memory for the record, aligned as malloc aligns
 * @param bufferSize  its size; at least rtpGetAllocationSize()
 * @return the session handle (the address of the record in buffer); NULL
 *         when bufferSize is too small or buffer is misaligned (buffer
 *         untouched), or when the socket cannot be built, set up or bound.
 */
QELRTP_API RtpSessionHandle rtpOpenFrom(uint16_t port, uint32_t ssrcPattern, uint32_t ssrcMask,
                                        void *buffer, int32_t bufferSize);
/**
 * Opens a session as rtpOpenFrom does, in memory that the library allocates
 * and rtpClose frees. Same as rtpOpenEx with a NULL cname.
 *
 * @return the session handle, or NULL when the memory or the socket cannot
 *         be had (nothing is left open).
 */
QELRTP_API RtpSessionHandle rtpOpen(uint16_t port, uint32_t ssrcPattern, uint32_t ssrcMask);
/**
 * Closes a session.
 *
 * With an event handler installed, first unregisters the socket (a handler
 * running on the engine's thread is waited for, unless this is that thread).
 * Then every thread inside rtpRead or rtpReadEx on the session is made to
 * leave with RTP_ERROR_CLOSED, whatever it received, and a read entered from
 * then on returns RTP_ERROR_CLOSED at once: without a handler the one-byte
 * wake-up datagram is sent to the session's own port, and the socket's
 * receive side is shut, which ends every blocked receive. rtpClose waits,
 * however long it takes, until no thread is inside those calls; only then
 * does it close the attached RTCP session (rtpOpenEx or rtpSetRTCPSession),
 * destroy the socket, so that the port can be bound again as soon as it
 * returns, and free the record when the library allocated it.
 *
 * @param session a session, or NULL (nothing happens)
 * @return 0.
 * Thread rules: may be called while other threads read the session with
 * rtpRead or rtpReadEx, and from the session's own event handler. A record
 * in library memory is gone once it returns, so readers must not call on
 * the session again; a record in caller memory (rtpOpenFrom) keeps
 * answering RTP_ERROR_CLOSED to rtpRead and rtpReadEx until the caller
 * reuses it, so a reader loop may run on until it sees that status. No
 * other call may run on the session meanwhile.
 */
QELRTP_API int32_t rtpClose(RtpSessionHandle session);
/** @return the session's own SSRC, sent in every packet. */
QELRTP_API uint32_t rtpGetSSRC(RtpSessionHandle session);
/**
 * Draws a new SSRC for the session: a random value times the running
 * timestamp, with the bits of ssrcMask cleared and then the bits of
 * ssrcPattern set. An attached RTCP session keeps its own SSRC until it is
 * given the new one (rtcpSetSSRC).
 *
 * @return the new SSRC.
 */
QELRTP_API uint32_t rtpRegenSSRC(RtpSessionHandle session);
/**
 * Sets where every packet is sent (host-order IPv4 address and port). No
 * value is refused; a fresh session sends to 0.0.0.0:0.
 *
 * @param session a session, or NULL (nothing happens)
 */
QELRTP_API void rtpSetRemoteAddress(RtpSessionHandle session, uint32_t ip, uint16_t port);
/**
 * Joins the multicast group groupIp on the session's socket, on the
 * interface of the module's local address (any when it is 0). Sending to the
 * group also takes rtpSetRemoteAddress with the group's address.
 *
 * @return 0, or the core's status when the join fails.
 */
QELRTP_API int32_t rtpSetGroupAddress(RtpSessionHandle session, uint32_t groupIp);
/**
 * Sets how many router hops the session's packets to a multicast group may
 * cross (the IP time to live). Without this call the system's default
 * holds: 1, the local network only. Unicast packets are not affected.
 *
 * @param session a session
 * @param ttl     0 to 255
 * @return 0; QEL_ERROR_INVALID for a ttl outside 0 to 255; the core's status
 *         when the system refuses it.
 * Thread rules: as rtpSetGroupAddress; it may come while another thread
 * sends or receives.
 */
QELRTP_API int32_t rtpSetMulticastTtl(RtpSessionHandle session, int32_t ttl);
/** @return the local port the socket is bound to; 0 when it cannot be read. */
QELRTP_API uint16_t rtpGetPort(RtpSessionHandle session);
/**
 * Installs, replaces or removes the session's event handler.
 *
 * Installing (none before): the socket becomes non-blocking and is
 * registered with the calling thread's select engine, or with the module's
 * when the thread has none; handler(session, context) then runs on that
 * engine's thread whenever the socket is readable, and should call rtpRead
 * or rtpReadEx until they return QEL_ERROR_WOULD_BLOCK. Replacing: only the
 * handler and context change; the engine's thread sees either the old pair
 * or the new one, never a mix. Removing (handler NULL): the socket is
 * unregistered and blocking again.
 *
 * Once a replacement or a removal returns, the old handler is not running
 * and never runs again with the old context, which the caller may then
 * free: a call from another thread waits for a handler running on the
 * engine's thread (only for the run that may have seen the old pair, not for
 * later ones, however busy the socket). From the engine's own thread, inside
 * a handler, it does not wait.
 *
 * @param session a session, or NULL (nothing happens)
 * @param handler the handler, or NULL to remove it
 * @param context handed to the handler
 * Thread rules: serialised with the session's other changing calls; the
 * caller must not hold what the running handler waits for.
 */
QELRTP_API void rtpSetEventHandler(RtpSessionHandle session, RtpEventHandler handler, void *context);
/**
 * Sends the one-byte wake-up datagram (value 0) from the session's socket to
 * its own port: to its bound address, or, when bound to any, to the module's
 * local address or else the host's first address. A thread blocked in
 * rtpRead on the session returns RTP_ERROR (-1); the session stays open.
 *
 * @return 0 (a failed send is not reported), or the core's status when the
 *         bound address cannot be read (nothing is sent).
 * Thread rules: may be called from any thread while another is blocked in
 * rtpRead on the session.
 */
QELRTP_API int32_t rtpResume(RtpSessionHandle session);
/**
 * From now on, for the life of the session, each packet sent takes its
 * sequence number from info->sequenceNumber instead of the session's counter.
 *
 * @return 0.
 */
QELRTP_API int32_t rtpUseSequenceNumber(RtpSessionHandle session);
/**
 * Sets the socket's receive buffer to size bytes; the send buffer is left.
 *
 * @return 0, or the core's status.
 */
QELRTP_API int32_t rtpSetReceiveBufferSize(RtpSessionHandle session, int32_t size);
/**
 * Sets the socket's send buffer to size bytes; the receive buffer is left.
 *
 * @return 0, or the core's status.
 */
QELRTP_API int32_t rtpSetTransmitBufferSize(RtpSessionHandle session, int32_t size);
/** Same as rtpSetTransmitBufferSize; the misspelt name is part of the interface. */
QELRTP_API int32_t rtpSetTrasmitBufferSize(RtpSessionHandle session, int32_t size);
/** @return the bytes waiting on the socket (0 or more), or the core's status (negative). */
QELRTP_API int32_t rtpGetAvailableBytes(RtpSessionHandle session);
/** @return the library's version text, "4.3.0.0" (static storage). */
QELRTP_API const char *rtpGetVersion(void);
/** @return 0x04030000: one byte per component of the version, major first. */
QELRTP_API uint32_t rtpGetVersionNum(void);
/** @return 12, the size of the RTP fixed header that rtpPack writes. */
QELRTP_API int32_t rtpGetHeaderLength(void);

/* ---- Packets ----------------------------------------------------------
 *
 * All four work in place in the caller's buffer, allocate nothing and copy
 * nothing; rtpWrite and rtpRead make one system call each.
 *
 * Sending: put the media at some offset of buffer with room in front of it
 * for every header (the format's header length), set len to the offset just
 * past the media and info->dataOffset to the media's offset, fill timestamp,
 * marker and payloadType (or let the format's packer set it), call the
 * format's packer, then rtpWrite.
 *
 * Receiving: rtpRead (or rtpReadEx), then the format's unpacker; the media
 * then runs from info->dataOffset to info->length.
 */

/**
 * Writes the 12-byte RTP fixed header in front of info->dataOffset.
 *
 * The header carries version 2, no padding, extension or CSRC, the least
 * significant bit of info->marker, the low 7 bits of info->payloadType, the
 * session's sequence counter (or info->sequenceNumber after
 * rtpUseSequenceNumber), info->timestamp and the session's SSRC. The counter
 * then advances (65535 is followed by 0).
 *
 * @param len  offset in buffer just past the last byte of the packet
 * @param info on return: dataOffset lowered by 12 (where the packet starts),
 *             length = len - dataOffset (the datagram's size),
 *             sequenceNumber = the number written
 * @return 0. Nothing is checked: the 12 bytes in front of dataOffset are
 *         the caller's to provide.
 */
QELRTP_API int32_t rtpPack(RtpSessionHandle session, void *buffer, int32_t len, RtpPacketInfo *info);
/**
 * rtpPack, then sends info->length bytes from buffer + info->dataOffset as
 * one datagram to the session's remote address. After a successful send an
 * attached RTCP session counts the packet and its info->length - 12 payload
 * octets.
 *
 * @return 0, or the core's status when the send fails (the header is
 *         written and the counter advanced all the same; nothing reaches the
 *         RTCP session). To retry, restore info->dataOffset first.
 */
QELRTP_API int32_t rtpWrite(RtpSessionHandle session, void *buffer, int32_t len, RtpPacketInfo *info);
/**
 * Parses an RTP packet whose first three words (the fixed header) are
 * already in host order, as rtpRead leaves them; info->length is the
 * datagram's size. session and len are not read.
 *
 * Writes timestamp, sequenceNumber, ssrc, marker (0 or 1) and payloadType
 * (0 to 127); converts the CSRC words and, with X set, the extension header
 * word to host order in place (payload, extension data and padding stay in
 * network order); sets dataOffset past the CSRC list and the extension; with
 * P set, lowers length by the padding count in the packet's last byte. A
 * second call over the same buffer swaps those words back. The version
 * field is not examined. Nothing at or past info->length is read or written.
 *
 * @return 0; RTP_ERROR (-1) when length is below 12 (nothing written); when
 *         the CSRC list or the extension runs past length (the header fields
 *         are written, dataOffset is 12 and no word past length converted);
 *         when the padding count exceeds the bytes after the headers (length
 *         is left unchanged).
 */
QELRTP_API int32_t rtpUnpack(RtpSessionHandle session, void *buffer, int32_t len, RtpPacketInfo *info);
/**
 * Receives one datagram of at most len bytes into buffer and parses it.
 *
 * Without an event handler the socket is blocking and the call waits; with
 * one, the call returns at once. info->length is set to the bytes received,
 * the fixed header's words are converted to host order in place, and a
 * packet that carries the session's own SSRC and comes from one of the
 * host's own addresses (our packet coming back) is dropped. The rest is
 * rtpUnpack.
 *
 * @param len capacity of buffer in bytes
 * @return 0; RTP_ERROR (-1) for a datagram shorter than 12 bytes, the
 *         one-byte wake-up of rtpResume among them (only whole words
 *         received are converted), for the session's own packet (only
 *         info->length written), or as rtpUnpack; RTP_ERROR_TRUNCATED (-3)
 *         for a datagram longer than len: it is consumed, its first len
 *         bytes are in buffer as they came, nothing is parsed and only
 *         info->length is written, with the datagram's real size, so that
 *         the caller can size a buffer; RTP_ERROR_CLOSED (-2) when rtpClose
 *         runs on the session, or woke this call, or (a record in caller
 *         memory) has run: stop reading, whatever buffer and info hold; the
 *         core's status when the receive fails, QEL_ERROR_WOULD_BLOCK when a
 *         non-blocking socket has nothing waiting; RTP_ERROR_FOREIGN (-4)
 *         for a datagram whose sender the source policy refuses
 *         (rtpSetSourcePolicy); RTP_ERROR_RTCP (-7), with RTCP multiplexing
 *         on (rtpSetRtcpMux), for RTCP taken off the port (whoever sent it:
 *         the policy picks the media's sender only). Nothing is written
 *         past len.
 * Thread rules: any thread, also the engine's thread inside the handler;
 * concurrently with rtpWrite, and with rtpClose, on other threads.
 */
QELRTP_API int32_t rtpRead(RtpSessionHandle session, void *buffer, int32_t len, RtpPacketInfo *info);

/* ---- Binding to RTCP ------------------------------------------------- */

/**
 * Opens a session as rtpOpen does and, with a cname, an RTCP session with
 * the same SSRC and room for 50 participants, attached to it. The RTCP
 * session is bound to port + 1 (taken in 16 bits: 65535 gives 0), or to a
 * port the system chooses when port is 0.
 *
 * @param cname NUL-terminated CNAME of at most 255 characters, or NULL for
 *              no RTCP session (rtpOpen)
 * @return the RTP session handle; NULL when the RTP session or the RTCP
 *         session cannot be opened (nothing is left open).
 */
QELRTP_API RtpSessionHandle rtpOpenEx(uint16_t port, uint32_t ssrcPattern, uint32_t ssrcMask,
                                      const char *cname);
/**
 * rtpRead, then, when the result is 0, an RTCP session is attached and the
 * packet's version is 2, accounts the packet to its sending source in that
 * session's reception statistics. A datagram of another version (a STUN
 * request, say) is returned as rtpRead returns it but not accounted, so
 * strangers on the port take no place in the participant table. A packet
 * with the session's own SSRC from another host is returned and puts the
 * RTCP session in collision (rtcpCheckSSRCCollision); the result does not
 * show it.
 *
 * @param arrivalTime the application's media clock at arrival, in the units
 *                    of the packet's RTP timestamp (for the jitter estimate)
 * @return the result of rtpRead, RTP_ERROR_CLOSED included.
 * Thread rules: as rtpRead; rtpClose on another thread waits for the report
 * before it closes the RTCP session.
 */
QELRTP_API int32_t rtpReadEx(RtpSessionHandle session, void *buffer, int32_t len, uint32_t arrivalTime,
                             RtpPacketInfo *info);
/** @return the attached RTCP session, or NULL. */
QELRTP_API RtcpSessionHandle rtpGetRTCPSession(RtpSessionHandle session);
/**
 * Attaches rtcpSession (or NULL) to the session. The one it replaces is
 * neither checked nor closed and is the caller's again; the one attached is
 * closed by rtpClose. With RTCP multiplexing on (rtpSetRtcpMux), the one
 * replaced reports from its own socket again and the one attached from the
 * RTP port.
 *
 * @return 0.
 */
QELRTP_API int32_t rtpSetRTCPSession(RtpSessionHandle session, RtcpSessionHandle rtcpSession);
/**
 * Turns RTCP on the RTP port (RFC 5761) on or off; off by default, and
 * with it off every call works as if this one did not exist.
 *
 * On, the attached RTCP session (rtpOpenEx, rtpOpenAt or rtpSetRTCPSession,
 * also one attached later) sends its reports from the RTP session's socket
 * to the RTP remote address and port (rtpSetRemoteAddress or rtpSetRemote,
 * of either family; a later change is followed), not from its own socket to
 * the address of rtcpSetRemoteAddress or rtcpSetRemote. Those still start
 * the reports, and with address or port 0 stop them, as without
 * multiplexing; the address they were given is kept for when multiplexing
 * is turned off again. rtcpSendBye, rtcpSendNack, rtcpSendPli and
 * rtcpSendFir send the same way. Under RTP_SOURCE_LATCH the RTP remote is
 * the latched sender once the latch holds.
 *
 * rtpRead, rtpReadEx and rtpReadFrom hand each datagram of at least 2 bytes
 * whose second byte is 192 to 223 (RTCP packet types; RTP payload types 64
 * to 95 with the marker set, which a session that multiplexes must not
 * send) to the attached RTCP session, which processes it as it processes
 * its own socket's: SRTCP unprotected with its keys when it is keyed
 * (rtpSetSrtp, rtcpSetSrtp), the participant table, sender information,
 * report blocks, SDES, collisions, rtcpGetLastSource, and its receive
 * handler, called on the thread of the read with no lock held; its own
 * reports coming back (from a host address and the RTP port) are dropped.
 * The read returns RTP_ERROR_RTCP (-7) for such a datagram, processed or
 * not: it is consumed, not media, and not accounted as RTP. A datagram
 * longer than the read's buffer is RTP_ERROR_TRUNCATED as before and reaches
 * no RTCP session, so read with room for the peer's largest compound.
 *
 * The RTCP session's own socket stays bound, registered and read as before,
 * so the port above the RTP port stays taken, and RTCP from a peer that
 * still sends there is processed as always.
 *
 * Without an attached RTCP session the datagrams that look like RTCP are
 * still consumed with RTP_ERROR_RTCP, left in the buffer as they came
 * (info->length their size) for a host that processes them itself, with
 * rtcpProcessCompoundRTCPPacket say. With one, the buffer holds what the
 * RTCP session left of it after processing, not to be parsed again.
 *
 * Turning it off sends the reports from the RTCP session's own socket to
 * its own remote address again, and RTP payload types 64 to 95 are media
 * again.
 *
 * @param session a session
 * @param on      nonzero to multiplex, 0 not to
 * @return 0; QEL_ERROR_INVALID for a NULL session.
 * Thread rules: serialised with the session's other changing calls
 * (rtpSetRemoteAddress, rtpSetRemote, rtpSetRTCPSession and rtpClose among
 * them). It may be called while other threads are inside rtpRead, rtpReadEx
 * or rtpReadFrom on the session, also the engine's thread inside the event
 * handler: a read inside treats the datagram in hand with the setting
 * before or after the call. The RTCP session's reports may be going out
 * meanwhile, each whole from one socket to one address. The receive handler
 * of the attached RTCP session may run on any thread that reads the RTP
 * session; rtcpSetRTCPRecvEventHandler waits for such a run too, as for one
 * on the engine's thread.
 */
QELRTP_API int32_t rtpSetRtcpMux(RtpSessionHandle session, int32_t on);

/* ---- Addresses of either family -------------------------------------- */

/**
 * Opens a session as rtpOpenEx does, at the local address `local` of either
 * family instead of the module's local address; the library allocates the
 * record and rtpClose frees it.
 *
 * An IPv6 socket is dual stack (IPV6_V6ONLY off): bound to :: it receives
 * IPv4 datagrams too. Port 0 lets the system choose; with a cname the
 * session then takes an even port whose odd neighbour is free, and the RTCP
 * session goes there. With a cname and a port, the RTCP session is bound
 * to port + 1 (65535 gives a port the system chooses, as rtpOpenEx) of the
 * same address. The remote is the unspecified address, port 0, until
 * rtpSetRemote or rtpSetRemoteAddress.
 *
 * @param local       AF_INET (sockaddr_in) or AF_INET6 (sockaddr_in6)
 * @param ssrcPattern as rtpOpenFrom
 * @param ssrcMask    as rtpOpenFrom
 * @param cname       the CNAME for an attached RTCP session, at most 255
 *                    characters, or NULL for RTP only
 * @return the session handle; NULL for a NULL local or another family, or
 *         when the memory, a socket, its bind or the RTCP session cannot be
 *         had (nothing is left open).
 * Thread rules: as rtpOpenEx: any thread while the module runs.
 */
QELRTP_API RtpSessionHandle rtpOpenAt(const struct sockaddr *local, uint32_t ssrcPattern, uint32_t ssrcMask,
                                      const char *cname);
/**
 * Sets where every packet is sent, as rtpSetRemoteAddress does, to an
 * address of either family. On an IPv6 session an IPv4 address is sent to
 * as IPv4-mapped; on an IPv4 session an IPv4-mapped address as plain IPv4.
 *
 * @param remote AF_INET or AF_INET6, port included
 * @return 0; QEL_ERROR_INVALID for a NULL session or remote, or another
 *         family; QEL_STATUS_FROM_ERRNO(EAFNOSUPPORT) for an IPv6 address
 *         given to an IPv4 session (the remote is then unchanged).
 * Thread rules: as rtpSetRemoteAddress: serialised with the session's other
 * changing calls and with rtpWrite.
 */
QELRTP_API int32_t rtpSetRemote(RtpSessionHandle session, const struct sockaddr *remote);
/**
 * rtpReadEx (the accounting to an attached RTCP session included), and the
 * datagram's source address.
 *
 * @param from receives the source whenever a datagram was received (also
 *             when it is refused with RTP_ERROR or RTP_ERROR_TRUNCATED): an
 *             IPv4 source, also one reaching a dual-stack session, is given
 *             as AF_INET (sockaddr_in), an IPv6 one as AF_INET6; when no
 *             datagram was received, its family is AF_UNSPEC. May be NULL.
 * @return the result of rtpReadEx.
 * Thread rules: as rtpReadEx.
 */
QELRTP_API int32_t rtpReadFrom(RtpSessionHandle session, void *buffer, int32_t len, uint32_t arrivalTime,
                               RtpPacketInfo *info, struct sockaddr_storage *from);
/**
 * The address the session's socket is bound to, with the port the system
 * chose for port 0; an IPv4-mapped address is given as AF_INET.
 *
 * @return 0; QEL_ERROR_INVALID for a NULL session or local; the core's
 *         status when the system cannot tell it.
 * Thread rules: any thread while the session is open.
 */
QELRTP_API int32_t rtpGetLocal(RtpSessionHandle session, struct sockaddr_storage *local);
/**
 * Joins the multicast group `group` (AF_INET or AF_INET6; its port is not
 * used) on the session's socket and on the attached RTCP session's socket,
 * if any. An IPv4 group is joined on the interface of the address the
 * session is bound to, or, when that is any, of the module's local address
 * (any when it is 0), also on a dual-stack IPv6 session; an IPv6 group on
 * the interface its sin6_scope_id names (0: the system's choice), on an
 * IPv6 session only. Sending to the group also takes rtpSetRemote with the
 * group's address; rtpSetMulticastTtl sets the hops for both families.
 *
 * @return 0; QEL_ERROR_INVALID for a NULL session or group, or another
 *         family; QEL_STATUS_FROM_ERRNO(EAFNOSUPPORT) for an IPv6 group on
 *         an IPv4 session; QEL_STATUS_FROM_ERRNO(EINVAL) for an address that
 *         is not multicast; the core's status when the join fails (the RTP
 *         socket's join is not undone when the RTCP socket's fails).
 * Thread rules: as rtpSetGroupAddress; it may come while another thread
 * sends or receives.
 */
QELRTP_API int32_t rtpJoinGroup(RtpSessionHandle session, const struct sockaddr *group);

/* ---- Source policy ----------------------------------------------------
 *
 * Which senders a session takes datagrams from. A datagram the policy
 * refuses makes rtpRead, rtpReadEx and rtpReadFrom return RTP_ERROR_FOREIGN
 * (-4): it is consumed and counted (rtpGetForeignCount), not returned as a
 * packet (of info only length is written, with its size; what the buffer
 * holds is unspecified) and not accounted to an attached RTCP session.
 */

#define RTP_SOURCE_ANY 0    /**< every sender is taken (the default) */
#define RTP_SOURCE_REMOTE 1 /**< only the remote address and port the host set */
#define RTP_SOURCE_LATCH 2  /**< symmetric RTP: the sender the session latched on */

/**
 * Sets the session's source policy.
 *
 * RTP_SOURCE_ANY takes every datagram. RTP_SOURCE_REMOTE takes only those
 * whose source address and port equal the remote set by rtpSetRemote or
 * rtpSetRemoteAddress (an IPv4 remote also matches its IPv4-mapped form on
 * a dual-stack session); until a remote is set nothing is taken.
 *
 * RTP_SOURCE_LATCH takes every datagram until the session latches on a
 * source address and port: once 3 datagrams in a row from it have passed the
 * whole receive (SRTP included) as version-2 packets of one SSRC, each
 * sequence number one above the last. From then on the session sends to
 * that source instead of its remote, its attached RTCP session reports to
 * the address from which that host's RTCP arrives (before any has arrived:
 * the latched port + 1), starting the reports if they had not started, and
 * datagrams from any other source are refused. The latch moves only once
 * the latched source has been silent for 2 s (measured on the monotonic
 * clock) and another has then sent 3 datagrams in a row as above (a NAT
 * that gave the peer a new port): the first two are received but refused,
 * the third is taken and moves the latch. A stranger that sends more while
 * the latched source speaks never moves it. Reports always leave from the
 * RTCP session's own socket.
 *
 * Setting a policy, any policy and also the one in force, forgets a latch:
 * the session sends to its remote again and the RTCP session keeps the
 * address it last reported to. The count of refused datagrams is kept.
 *
 * @param session a session
 * @param policy  RTP_SOURCE_ANY, RTP_SOURCE_REMOTE or RTP_SOURCE_LATCH
 * @return 0; QEL_ERROR_INVALID for another policy (nothing changes).
 * Thread rules: any thread, also while other threads read or send on the
 * session; it applies from the next datagram received. Not while rtpClose
 * runs on the session. Under RTP_SOURCE_REMOTE every read looks at the
 * remote: change it (rtpSetRemote, rtpSetRemoteAddress) while no other
 * thread reads, as it is changed while none sends.
 */
QELRTP_API int32_t rtpSetSourcePolicy(RtpSessionHandle session, int32_t policy);
/**
 * @return the number of datagrams the session's source policy has refused
 *         since it was opened (wrapping after 2^32 - 1).
 * Thread rules: any thread, at any time while the session is open.
 */
QELRTP_API uint32_t rtpGetForeignCount(RtpSessionHandle session);

#ifdef __cplusplus
}
#endif

#endif
