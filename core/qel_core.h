// The platform layer the RTP and RTCP code stands on: UDP sockets, IPv4
// addresses, the host's addresses, select engines and fd registration,
// timers, locks, memory, clocks, random numbers and byte order.
//
// Results are 0 on success and a negative core status (include/qelcore.h) on
// failure. Records are plain structs that the caller embeds in its own memory
// (a session record), so nothing here allocates on the packet path.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

#include "qelcore.h"

// ---- Start and stop -------------------------------------------------------

int32_t QelCBaseInit();  // counted
int32_t QelCBaseEnd();

// ---- Addresses ------------------------------------------------------------

struct QelAddressIpv4 {
    uint32_t ip;  // host byte order; 0 is any
};

struct QelAddress {
    QelAddressIpv4 ipv4;
    uint16_t port;  // host byte order
};

// Fills *storage and returns it; null when the address cannot be built.
QelAddress *QelAddressConstructIpv4(QelAddress *storage, uint32_t ip, uint16_t port);

inline const QelAddressIpv4 *QelAddressGetIpv4(const QelAddress *address) { return &address->ipv4; }
inline QelAddressIpv4 *QelAddressGetIpv4(QelAddress *address) { return &address->ipv4; }
inline uint32_t QelAddressIpv4GetIp(const QelAddressIpv4 *ipv4) { return ipv4->ip; }
inline void QelAddressIpv4SetIp(QelAddressIpv4 *ipv4, uint32_t ip) { ipv4->ip = ip; }
inline uint16_t QelAddressGetIpPort(const QelAddress *address) { return address->port; }

// The host's IPv4 addresses in the order the system lists them.
// *count: room in `addresses` on the way in, addresses stored on the way out.
int32_t QelHostLocalGetAddress(int32_t *count, QelAddress *addresses);

// ---- UDP sockets ----------------------------------------------------------

inline constexpr int32_t kQelSocketKindUdp = 1;

struct QelSocket {
    int handle;  // the system descriptor; -1 when not constructed
};

int32_t QelSocketConstruct(QelSocket *socket, int32_t kind, int32_t protocol);
int32_t QelSocketDestruct(QelSocket *socket);
// A size of -1 leaves that buffer as it is.
int32_t QelSocketSetBuffers(QelSocket *socket, int32_t sendSize, int32_t receiveSize);
int32_t QelSocketSetBroadcast(QelSocket *socket, int32_t on);
int32_t QelSocketSetBlocking(QelSocket *socket, int32_t on);
int32_t QelSocketBind(QelSocket *socket, const QelAddress *local);
// Sends one datagram of `count` bytes.
int32_t QelSocketSendBuffer(QelSocket *socket, const void *bytes, int32_t count, const QelAddress *destination);
// Receives one datagram of at most `capacity` bytes (a longer one is cut to
// `capacity`); waits while the socket is blocking and nothing is there.
int32_t QelSocketReceiveBuffer(QelSocket *socket, void *buffer, int32_t capacity, int32_t *received,
                               QelAddress *source);
int32_t QelSocketGetLocalAddress(QelSocket *socket, QelAddress *local);
int32_t QelSocketGetBytesAvailable(QelSocket *socket, int32_t *bytes);
int32_t QelSocketJoinMulticastGroup(QelSocket *socket, const QelAddress *group, const QelAddress *interfaceAddress);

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
    uint32_t registered;
};

int32_t QelFdConstruct(QelFd *fd, QelSocket *socket);
int32_t QelFdDestruct(QelFd *fd);

// QelSelectConstruct, QelSelectDestruct and QelSelectRunOnce are exported
// (include/qelcore.h).

// The calling thread's engine; *engine is null and the result
// QEL_ERROR_NO_ENGINE when it has none.
int32_t QelSelectGetThreadEngine(QelSelectEngine **engine);
int32_t QelSelectGetTimeoutInfo(QelSelectEngine *engine, QelTimerQueue **queue);
// Registers fd for `events` (kQelSelectRead); callback(fd) then runs on the
// engine's thread while the socket is readable. Takes effect at once, also
// when called from another thread.
int32_t QelSelectAdd(QelSelectEngine *engine, QelFd *fd, int32_t events, QelSelectCallback callback);
// Once this returns, the fd's callback never runs again: a call from another
// thread while the callback runs waits for it to finish.
int32_t QelSelectRemove(QelSelectEngine *engine, QelFd *fd);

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
// after delayNs, and every delayNs when kind is kQelTimerPeriodic.
int32_t QelTimerStart(QelTimerQueue *queue, QelTimer *timer, int32_t kind, uint64_t delayNs,
                      QelTimerCallback callback, void *context);
// Once this returns, the callback never runs again; with waitFlag 1 a call
// from another thread while the callback runs waits for it to finish.
int32_t QelTimerCancel(QelTimer *timer, int32_t waitFlag);

// ---- Locks ----------------------------------------------------------------

struct QelLock {
    pthread_mutex_t mutex;
};

int32_t QelLockConstruct(QelLock *lock);
int32_t QelLockDestruct(QelLock *lock);
void QelLockGet(QelLock *lock);
void QelLockRelease(QelLock *lock);

// ---- Memory ---------------------------------------------------------------

void *QelMemoryAlloc(size_t size);  // null on failure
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

int32_t QelTimeConstruct(QelTime *time, int64_t seconds, int64_t nanoseconds);
int32_t QelClockGet(QelTime *now);  // wall clock
int32_t QelNtpTimeConstructFromTime(QelNtpTime *ntp, const QelTime *time, int32_t mode);
uint64_t QelNtpTimeTo64(const QelNtpTime *ntp);  // seconds in the high 32 bits
int64_t QelTimestampGet();                       // monotonic, nanoseconds

// ---- Random numbers -------------------------------------------------------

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
