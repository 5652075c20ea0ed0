/**
 * @file
 * qelrtp: the platform layer's exported part.
 *
 * The library creates no threads. Sockets and report timers are served by a
 * select engine, and an engine belongs to one thread: the thread that
 * constructed it drives it with QelSelectRunOnce.
 *
 * Engines of the modules: rtpInit and rtcpInit construct (or add a use to)
 * the calling thread's engine, and each module remembers every engine its
 * starts made. rtpEnd and rtcpEnd each drop one of those uses: the calling
 * thread's own engine's when a start on that thread made it, otherwise the
 * use of the latest start not yet stopped; so each engine is dropped as
 * often as starts made it, whatever threads the stops come from. A
 * session whose opening (RTCP) or installing (RTP) thread has an engine
 * registers with that engine, otherwise with the module's engine: the
 * engine of the latest start not yet stopped. Close such a session before
 * the stop that drops that engine's last use.
 */
#ifndef QELRTP_QELCORE_H
#define QELRTP_QELCORE_H

#include <stdint.h>

#include "qelrtp_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/**
 * Core statuses. All are negative and distinct from the library's own codes
 * (qelrtp_types.h). A failed system call gives QEL_STATUS_FROM_ERRNO(errno),
 * that is -1000 - errno; for instance a non-blocking receive on an empty
 * socket gives QEL_ERROR_WOULD_BLOCK, a bind to a port in use -1098
 * (EADDRINUSE), a bind to an address the host does not have -1099
 * (EADDRNOTAVAIL).
 */
#define QEL_STATUS_FROM_ERRNO(e) (-1000 - (e))
#define QEL_ERROR_WOULD_BLOCK (-1011)  /**< -1000 - EAGAIN */
#define QEL_ERROR_NO_MEMORY (-1012)    /**< -1000 - ENOMEM */
#define QEL_ERROR_INVALID (-1022)      /**< -1000 - EINVAL: a bad argument */
#define QEL_ERROR_NO_ENGINE (-900)     /**< the calling thread has no select engine */
#define QEL_ERROR_CAPACITY (-901)      /**< an engine's room for fds or timers is used up */
#define QEL_ERROR_NOT_FOUND (-902)     /**< no such registration, timer or address */
#define QEL_ERROR_INJECTED (-999)      /**< default status of a fault injected by the test hook */

/** A select engine: epoll for fds, a heap for timers, owned by one thread. */
typedef struct QelSelectEngine QelSelectEngine;

/**
 * Gives the calling thread a select engine.
 *
 * If the thread has one already, adds a use to it and returns it, raising
 * its room to maxFds and maxTimers where they ask for more (the room never
 * shrinks); otherwise constructs one with room for maxFds registrations and
 * maxTimers started timers. Each successful call is balanced by one
 * QelSelectDestruct.
 *
 * @param engine    receives the engine; untouched on failure
 * @param maxFds    room for fd registrations (at least 1)
 * @param maxTimers room for started timers (0 or more)
 * @return 0; QEL_ERROR_INVALID for a null engine pointer or bad sizes;
 *         QEL_ERROR_NO_MEMORY when the room cannot be allocated;
 *         QEL_STATUS_FROM_ERRNO(e) when epoll or eventfd fail.
 * Thread rules: any thread; the engine belongs to the calling thread, which
 * alone drives it with QelSelectRunOnce.
 */
QELRTP_API int32_t QelSelectConstruct(QelSelectEngine **engine, int32_t maxFds, int32_t maxTimers);

/**
 * Drops one use of an engine; the last use frees it, with whatever fds and
 * timers are still registered (their records are left as they are and must
 * not be removed or cancelled afterwards). Once freed, the owner thread has
 * no engine, and a later QelSelectConstruct there makes a new one.
 *
 * @param engine    an engine from QelSelectConstruct
 * @param maxTimers the value given at construction; the room is not reduced
 * @return 0; QEL_ERROR_INVALID for a null engine.
 * Thread rules: any thread, also after the owner thread has exited; the
 * engine must not be inside QelSelectRunOnce when its last use is dropped.
 */
QELRTP_API int32_t QelSelectDestruct(QelSelectEngine *engine, int32_t maxTimers);

/**
 * Runs the calling thread's engine once.
 *
 * Waits up to timeoutMs milliseconds (0: do not wait; negative: wait until
 * something is ready) for readable fds and due timers, then runs their
 * callbacks on this thread: the callback of each readable fd once, then each
 * timer that is due (a periodic timer is re-armed for its next period). A
 * registration or a timer started from another thread during the wait is
 * served in this same call. The wait ends early only when a callback ran.
 * Callbacks run without any engine lock held: they may register, remove,
 * start and cancel, also their own fd or timer.
 *
 * @param timeoutMs the longest wait in milliseconds
 * @return the number of callbacks run (0 when the wait timed out or a signal
 *         interrupted it); QEL_ERROR_NO_ENGINE when this thread has no
 *         engine; QEL_STATUS_FROM_ERRNO(e) when the wait itself fails.
 * Thread rules: only the engine's own thread runs it.
 */
QELRTP_API int32_t QelSelectRunOnce(int32_t timeoutMs);

#ifdef __cplusplus
}
#endif

#endif
