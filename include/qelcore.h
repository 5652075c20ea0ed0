/*
 * qelrtp: the platform layer's exported part.
 *
 * The library creates no threads. Sockets and report timers are served by a
 * select engine, and an engine belongs to one thread: the thread that
 * constructed it drives it with QelSelectRunOnce. rtpInit and rtcpInit
 * construct (or add a use to) the calling thread's engine; a session whose
 * opening or installing thread has an engine registers with that engine,
 * otherwise with the engine of the thread that started the module.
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
 * socket gives QEL_ERROR_WOULD_BLOCK.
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
 * If the thread has one already, adds a use to it and returns it; otherwise
 * constructs one with room for maxFds registrations and maxTimers timers.
 * Each successful call is balanced by one QelSelectDestruct.
 *
 * @param engine   receives the engine; untouched on failure
 * @param maxFds   room for fd registrations (at least 1)
 * @param maxTimers room for running timers (0 or more)
 * @return 0; QEL_ERROR_INVALID for a null engine pointer or bad sizes;
 *         QEL_ERROR_NO_MEMORY or an errno status when epoll or eventfd fail.
 * Thread rules: call from the thread that will drive the engine.
 */
QELRTP_API int32_t QelSelectConstruct(QelSelectEngine **engine, int32_t maxFds, int32_t maxTimers);

/**
 * Drops one use of an engine; the last use frees it.
 *
 * @param engine    an engine from QelSelectConstruct
 * @param maxTimers the value given at construction (kept for symmetry)
 * @return 0; QEL_ERROR_INVALID for a null engine.
 * Thread rules: any thread, but the engine must not be inside
 * QelSelectRunOnce when its last use is dropped.
 */
QELRTP_API int32_t QelSelectDestruct(QelSelectEngine *engine, int32_t maxTimers);

/**
 * Runs the calling thread's engine once.
 *
 * Waits up to timeoutMs milliseconds (0: do not wait; negative: wait until
 * something is ready) for readable fds and due timers, then runs their
 * callbacks on this thread.
 *
 * @return the number of callbacks run (0 when the wait timed out);
 *         QEL_ERROR_NO_ENGINE when this thread has no engine; an errno status
 *         when the wait itself fails.
 */
QELRTP_API int32_t QelSelectRunOnce(int32_t timeoutMs);

#ifdef __cplusplus
}
#endif

#endif
