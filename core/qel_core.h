// The platform layer the RTP and RTCP code stands on: UDP sockets, IPv4
// addresses (addresses of either family: core/endpoint.h), the host's
// addresses, select engines and fd registration, timers, locks, memory,
// clocks, random numbers and byte order.
//
// Results are 0 on success and a negative core status (include/qelcore.h) on
// failure: QEL_ERROR_INVALID for a bad argument, QEL_STATUS_FROM_ERRNO(e)
// for a failed system call. Records are plain structs that the caller embeds
// in its own memory (a session record), so nothing here allocates on the
// packet path. Each operation marked "injectable" can be made to fail by the
// test-only fault hook (core/fault.h).
#pragma once

#include <netinet/in.h>
#include <pthread.h>
#include <sys/single_threaded.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "qelcore.h"

// ---- Start and stop -------------------------------------------------------

// Counted start (injectable) and stop; a stop without a start gives
// QEL_ERROR_INVALID. Thread-safe.
int32_t QelCBaseInit();
int32_t QelCBaseEnd();

// ---- Addresses ------------------------------------------------------------

struct QelAddressIpv4 {
    uint32_t ip;  // host byte order; 0 is any
};

struct QelAddress {
    QelAddressIpv4 ipv4;
    uint16_t port;  // host byte order
};

// Fills *storage and returns it; null when storage is null (injectable).
QelAddress *QelAddressConstructIpv4(QelAddress *storage, uint32_t ip, uint16_t port);

inline const QelAddressIpv4 *QelAddressGetIpv4(const QelAddress *address) { return &address->ipv4; }
inline QelAddressIpv4 *QelAddressGetIpv4(QelAddress *address) { return &address->ipv4; }
inline uint32_t QelAddressIpv4GetIp(const QelAddressIpv4 *ipv4) { return ipv4->ip; }
inline void QelAddressIpv4SetIp(QelAddressIpv4 *ipv4, uint32_t ip) { ipv4->ip = ip; }
inline uint16_t QelAddressGetIpPort(const QelAddress *address) { return address->port; }

// The host's IPv4 addresses (loopback included) in the order the system
// lists its interfaces (injectable). *count: room in `addresses` on the way
// in, addresses stored on the way out; ports are 0.
int32_t QelHostLocalGetAddress(int32_t *count, QelAddress *addresses);
// The host's IPv6 addresses (::1 included) likewise. Not injectable: a
// module's read of the host's addresses fails, or not, at the IPv4 query.
int32_t QelHostLocalGetIpv6Address(int32_t *count, in6_addr *addresses);

// ---- UDP sockets ----------------------------------------------------------

inline constexpr int32_t kQelSocketKindUdp = 1;

// The largest payload a UDP datagram can carry.
inline constexpr int32_t kQelLargestDatagramBytes = 65535;

// The least room that every session socket has for sending and for
// receiving; where the system gives more, the session keeps that.
inline constexpr int32_t kQelLeastSocketBufferBytes = 8192;

struct QelSocket {
    int handle;  // the system descriptor; -1 when not constructed
};

// Every socket operation but Destruct is injectable. A socket is used by one
// thread at a time, except that one thread may send while another receives.

// A UDP/IPv4 socket (kind kQelSocketKindUdp; another kind is
// QEL_ERROR_INVALID), blocking, close-on-exec.
int32_t QelSocketConstruct(QelSocket *socket, int32_t kind, int32_t protocol);
// Closes the socket and sets handle to -1; QEL_ERROR_INVALID when it is not
// constructed.
int32_t QelSocketDestruct(QelSocket *socket);
// A size of -1 leaves that buffer as it is. The system doubles the sizes
// for its bookkeeping and caps them at its limits.
int32_t QelSocketSetBuffers(QelSocket *socket, int32_t sendSize, int32_t receiveSize);
// Raises the send and the receive buffer each to what asking for
// `minimumBytes` gives, but only where the system's size is smaller: a
// buffer is never shrunk (injectable as QelSocketSetBuffers).
int32_t QelSocketRaiseBuffers(QelSocket *socket, int32_t minimumBytes);
int32_t QelSocketSetBroadcast(QelSocket *socket, int32_t on);
int32_t QelSocketSetBlocking(QelSocket *socket, int32_t on);
int32_t QelSocketBind(QelSocket *socket, const QelAddress *local);
// Sends one datagram of `count` bytes: one sendto, nothing allocated.
int32_t QelSocketSendBuffer(QelSocket *socket, const void *bytes, int32_t count, const QelAddress *destination);
// Receives one datagram with one recvfrom, nothing allocated. *received is
// the datagram's real size: when it is larger than `capacity`, only the
// first `capacity` bytes were stored and the rest is lost. `source` (may be
// null) gets the sender's address. Waits while the socket is blocking and
// nothing is there; a non-blocking socket with nothing waiting gives
// QEL_ERROR_WOULD_BLOCK.
int32_t QelSocketReceiveBuffer(QelSocket *socket, void *buffer, int32_t capacity, int32_t *received,
                               QelAddress *source);
// Shuts the socket's receive side for good: a receive blocked on it returns,
// and every later one returns at once, with a datagram still waiting or else
// 0 bytes (a blocking socket) or QEL_ERROR_WOULD_BLOCK (a non-blocking one).
// Sending is not affected. May be called from any thread.
int32_t QelSocketShutdownReceive(QelSocket *socket);
// The bound address; after a bind to port 0, the port the system chose.
int32_t QelSocketGetLocalAddress(QelSocket *socket, QelAddress *local);
// The size of the next waiting datagram, 0 when none waits.
int32_t QelSocketGetBytesAvailable(QelSocket *socket, int32_t *bytes);
// Joins `group` on the interface with `interfaceAddress` (null or IP 0: the
// system's choice); a group that is not multicast gives
// QEL_STATUS_FROM_ERRNO(EINVAL).
int32_t QelSocketJoinMulticastGroup(QelSocket *socket, const QelAddress *group, const QelAddress *interfaceAddress);
// The time to live of multicast datagrams sent from the socket, 0 to 255
// (the system's default is 1: the local network only).
int32_t QelSocketSetMulticastTtl(QelSocket *socket, int32_t ttl);

// ---- Select engines and fds ---------------------------------------------

struct QelFd;
struct QelTimerQueue;
using QelSelectCallback = void (*)(QelFd *fd);

inline constexpr int32_t kQelSelectRead = 1;

// An fd object wraps a socket for an engine. The owner embeds it in its
// record, so a callback finds the record from the fd it is handed.
struct QelFd {
    QelSocket *socket;
    // Engine-private from here on.
    QelSelectEngine *engine;
    QelSelectCallback callback;
    uint32_t registered;  // the engine's registration place + 1; 0 when not registered
};

// Wraps `socket`, not registered (injectable).
int32_t QelFdConstruct(QelFd *fd, QelSocket *socket);
// QEL_ERROR_INVALID while the fd is still registered: remove it first.
int32_t QelFdDestruct(QelFd *fd);

// QelSelectConstruct, QelSelectDestruct and QelSelectRunOnce are exported
// (include/qelcore.h).

// The calling thread's engine; *engine is null and the result
// QEL_ERROR_NO_ENGINE when it has none (injectable; *engine is null on an
// injected failure too).
int32_t QelSelectGetThreadEngine(QelSelectEngine **engine);
// True when `engine` is the calling thread's engine.
bool QelSelectIsThreadEngine(const QelSelectEngine *engine);
// The engine's timer queue (injectable).
int32_t QelSelectGetTimeoutInfo(QelSelectEngine *engine, QelTimerQueue **queue);
// Registers fd for `events` (kQelSelectRead only); callback(fd) then runs on
// the engine's thread each round while the socket is readable (injectable).
// Takes effect at once, also when called from another thread.
// QEL_ERROR_INVALID for an fd already registered, QEL_ERROR_CAPACITY when
// the engine's room for registrations is used up.
int32_t QelSelectAdd(QelSelectEngine *engine, QelFd *fd, int32_t events, QelSelectCallback callback);
// Once this returns, the fd's callback never runs again: a call from another
// thread while the callback runs waits for it to finish; the engine's own
// thread (a callback removing its fd) does not wait. QEL_ERROR_NOT_FOUND when
// the fd is not registered with this engine. The caller must not hold what
// the callback waits for.
int32_t QelSelectRemove(QelSelectEngine *engine, QelFd *fd);
// Waits until a run of the fd's callback that started before this call has
// returned; runs that start later are not waited for, so a socket that
// keeps the engine busy does not hold the caller. A value that the caller
// stored before the call and the callback reads is seen by every later run:
// once this returns, no run uses the old value. The engine's own thread (a
// callback) does not wait.
// QEL_ERROR_NOT_FOUND when the fd is not registered with this engine. The
// caller must not hold what the callback waits for.
int32_t QelSelectWaitForCallback(QelSelectEngine *engine, QelFd *fd);

// ---- Timers ---------------------------------------------------------------

inline constexpr int32_t kQelTimerOnce = 0;
inline constexpr int32_t kQelTimerPeriodic = 1;

using QelTimerCallback = int32_t (*)(void *context);

struct QelTimer {
    // Engine-private.
    QelTimerQueue *queue;
    QelTimerCallback callback;
    void *context;
    int64_t periodNs;
    int64_t dueNs;
    int32_t heapIndex;  // -1 when not in the heap
};

// Starts `timer` on `queue`: callback(context) runs on the engine's thread
// after delayNs, and every delayNs when kind is kQelTimerPeriodic (a loop
// that falls behind skips the periods it missed); the callback's result is
// not used. Starting a started timer moves it. O(log n); takes effect at
// once, also from another thread (injectable). QEL_ERROR_INVALID for a
// periodic timer with no delay or an unknown kind, QEL_ERROR_CAPACITY when
// the engine's room for timers is used up. A timer runs on one queue at a
// time: cancel it before starting it on another.
int32_t QelTimerStart(QelTimerQueue *queue, QelTimer *timer, int32_t kind, uint64_t delayNs,
                      QelTimerCallback callback, void *context);
// Stops a timer that was started at least once (O(log n)); 0 also when it
// had already stopped. Once this returns, the callback is never started
// again; with waitFlag 1 a call from another thread while the callback runs
// also waits for it to finish, so the timer's memory may then be freed. The
// engine's own thread (a callback cancelling its timer) does not wait.
int32_t QelTimerCancel(QelTimer *timer, int32_t waitFlag);
// Gives a queue whose room is used up room for more timers: doubles it, or
// makes room for 16 where there was none. 0 also when room was left;
// QEL_ERROR_NO_MEMORY when the room cannot grow. Any thread; it allocates,
// so no packet path calls it.
int32_t QelTimerQueueMakeRoom(QelTimerQueue *queue);

// ---- Locks ----------------------------------------------------------------

// A mutex of one word. Taking a free lock and giving back one that nobody
// waits for are one atomic operation each, inline, with no call; a thread
// that finds the lock held sleeps in the kernel until it is given back. While
// the process has a single thread no other can hold or await the lock, so it
// is taken and given back with plain stores, as the C library does with its
// own mutexes (thread creation orders those stores before the new thread).
struct QelLock {
    std::atomic<uint32_t> state;  // kQelLockFree, kQelLockHeld or kQelLockContended
};

inline constexpr uint32_t kQelLockFree = 0;
inline constexpr uint32_t kQelLockHeld = 1;
inline constexpr uint32_t kQelLockContended = 2;  // held, and a thread may be asleep on it

int32_t QelLockConstruct(QelLock *lock);  // injectable
int32_t QelLockDestruct(QelLock *lock);
// The waits and wake-ups behind QelLockGet and QelLockRelease.
void QelLockWaitForIt(QelLock *lock);
void QelLockWakeOne(QelLock *lock);

inline void QelLockGet(QelLock *lock) {
    if (__libc_single_threaded) {
        lock->state.store(kQelLockHeld, std::memory_order_relaxed);
        return;
    }
    uint32_t expected = kQelLockFree;
    if (!lock->state.compare_exchange_strong(expected, kQelLockHeld, std::memory_order_acquire,
                                             std::memory_order_relaxed)) {
        QelLockWaitForIt(lock);
    }
}

inline void QelLockRelease(QelLock *lock) {
    if (__libc_single_threaded) {
        lock->state.store(kQelLockFree, std::memory_order_relaxed);
        return;
    }
    if (lock->state.exchange(kQelLockFree, std::memory_order_release) == kQelLockContended) QelLockWakeOne(lock);
}

// ---- Memory ---------------------------------------------------------------

void *QelMemoryAlloc(size_t size);  // null on failure (injectable)
void QelMemoryFree(void *memory);

// ---- Time -----------------------------------------------------------------

struct QelTime {
    int64_t seconds;
    int64_t nanoseconds;
};

struct QelNtpTime {
    uint32_t seconds;   // since 1900
    uint32_t fraction;  // 1/2^32 s
};

inline constexpr int32_t kQelNtpMode32x32 = 1;

// Carries whole seconds out of `nanoseconds`, so 0 <= nanoseconds < 10^9.
int32_t QelTimeConstruct(QelTime *time, int64_t seconds, int64_t nanoseconds);
int32_t QelClockGet(QelTime *now);  // wall clock since 1970 (injectable)
// mode kQelNtpMode32x32 only: seconds since 1900 (wrapping into the next NTP
// era in 2036) and the fraction of a second in units of 2^-32, cut.
int32_t QelNtpTimeConstructFromTime(QelNtpTime *ntp, const QelTime *time, int32_t mode);
uint64_t QelNtpTimeTo64(const QelNtpTime *ntp);  // seconds in the high 32 bits
int64_t QelTimestampGet();                       // monotonic, nanoseconds

// ---- Random numbers -------------------------------------------------------

// A small, fast generator (not for secrets): every 32-bit seed gives its own
// well-mixed stream. Construct before sharing; after that any number of
// threads may draw at once, each draw a distinct step of the stream.
struct QelRandomGenerator {
    uint64_t state;
};

int32_t QelRandomGeneratorConstruct(QelRandomGenerator *generator, uint32_t seed);
uint32_t QelRandomGeneratorGetValue(QelRandomGenerator *generator);

// ---- Byte order -----------------------------------------------------------

// Swaps a 32-bit word between host and network order; the same call serves
// both directions.
inline uint32_t QelConvertHostToNetwork32(uint32_t word) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    return __builtin_bswap32(word);
#else
    return word;
#endif
}
