// The select engine's record, shared by the fd side (select_engine.cpp) and
// the timer side (timers.cpp) of the one loop. Everything below the
// construction-time fields is guarded by `mutex`; no callback runs with it
// held.
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "core/qel_core.h"

struct QelTimerQueue {
    QelSelectEngine *engine;
    QelTimer **heap;  // binary min-heap on dueNs; each timer knows its heapIndex
    int32_t size;
    int32_t capacity;  // the engine's room for started timers
};

// One registration place. The epoll event carries the slot and its
// generation, so an event read just before a removal is recognised as stale
// and the removed fd is never touched.
struct QelFdSlot {
    QelFd *fd;  // null while free
    int handle;  // the descriptor given to epoll
    uint32_t generation;
    int32_t nextFree;
};

struct QelSelectEngine {
    // Fixed at construction.
    pthread_t owner;  // the thread that drives the engine
    int epollFd;
    int wakeFd;  // an eventfd that wakes the loop when another thread moves a timer

    // Guarded by the process-wide engine registry lock.
    int32_t uses;
    std::atomic<QelSelectEngine *> *ownerSlot;  // the owner's thread-local reference; null once it exited

    std::mutex mutex;
    std::condition_variable callbackDone;  // signalled each time a callback returns

    QelFdSlot *slots;
    int32_t slotCapacity;  // the room for registrations
    int32_t registrations;
    int32_t freeSlot;  // head of the free list, -1 when full

    QelTimerQueue timers;

    // What the owner is running now, so a remover or canceller from another
    // thread can wait for it to return.
    int32_t runningSlot;  // -1 when no fd callback runs
    uint32_t runningGeneration;
    uint64_t fdDispatches;  // fd callbacks started, so that a waiter tells one run from the next
    QelTimer *runningTimer;
};

inline bool QelSelectOnEngineThread(const QelSelectEngine *engine) {
    return pthread_equal(pthread_self(), engine->owner) != 0;
}

// Makes a waiting QelSelectRunOnce look at its timers again.
void QelSelectWake(QelSelectEngine *engine);

// Timer side, called by the engine with `mutex` not held.
int32_t QelTimerQueueReserve(QelTimerQueue *queue, int32_t capacity);  // with mutex held
int64_t QelTimerQueueNextDue(QelSelectEngine *engine);  // INT64_MAX when no timer runs
int32_t QelTimerQueueRunDue(QelSelectEngine *engine);  // the callbacks run
