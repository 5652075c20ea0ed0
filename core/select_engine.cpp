// Select engines: one per thread, use-counted, epoll underneath. The loop
// (QelSelectRunOnce) serves readable fds and due timers on the owner thread.
#include "core/select_engine.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <new>

#include "core/errno_status.h"
#include "core/fault.h"

namespace {

constexpr uint64_t kWakeToken = UINT64_MAX;  // no slot/generation pair has this value
constexpr int kEventBatch = 64;              // more ready fds are served by the next round

// Guards every engine's use count and owner reference, so an engine can be
// dropped from any thread and a thread can exit before its engine.
std::mutex gRegistryMutex;

struct ThreadEngine {
    std::atomic<QelSelectEngine *> engine{nullptr};
    ~ThreadEngine() {
        std::lock_guard<std::mutex> hold(gRegistryMutex);
        QelSelectEngine *own = engine.load(std::memory_order_relaxed);
        if (own != nullptr) own->ownerSlot = nullptr;
    }
};
thread_local ThreadEngine tThreadEngine;

uint64_t eventToken(int32_t slot, uint32_t generation) {
    return (static_cast<uint64_t>(generation) << 32) | static_cast<uint32_t>(slot);
}

// Grows the room for registrations to `capacity`; the new slots go on the
// free list. Called with the engine's mutex held (or before it is shared).
int32_t reserveSlots(QelSelectEngine *engine, int32_t capacity) {
    if (capacity <= engine->slotCapacity) return 0;
    auto *grown = static_cast<QelFdSlot *>(std::realloc(engine->slots, sizeof(QelFdSlot) * capacity));
    if (grown == nullptr) return QEL_ERROR_NO_MEMORY;
    for (int32_t index = capacity - 1; index >= engine->slotCapacity; --index) {
        grown[index] = QelFdSlot{nullptr, -1, 0, engine->freeSlot};
        engine->freeSlot = index;
    }
    engine->slots = grown;
    engine->slotCapacity = capacity;
    return 0;
}

void freeEngine(QelSelectEngine *engine) {
    if (engine->epollFd >= 0) close(engine->epollFd);
    if (engine->wakeFd >= 0) close(engine->wakeFd);
    std::free(engine->slots);
    std::free(engine->timers.heap);
    delete engine;
}

int32_t newEngine(QelSelectEngine **result, int32_t maxFds, int32_t maxTimers) {
    auto *engine = new (std::nothrow) QelSelectEngine;
    if (engine == nullptr) return QEL_ERROR_NO_MEMORY;
    engine->owner = pthread_self();
    engine->uses = 1;
    engine->ownerSlot = &tThreadEngine.engine;
    engine->slots = nullptr;
    engine->slotCapacity = 0;
    engine->registrations = 0;
    engine->freeSlot = -1;
    engine->timers = QelTimerQueue{engine, nullptr, 0, 0};
    engine->runningSlot = -1;
    engine->runningGeneration = 0;
    engine->fdDispatches = 0;
    engine->runningTimer = nullptr;
    engine->epollFd = epoll_create1(EPOLL_CLOEXEC);
    engine->wakeFd = engine->epollFd < 0 ? -1 : eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    int32_t status = engine->wakeFd < 0 ? QelErrnoStatus() : 0;
    if (status == 0) {
        epoll_event wake{};
        wake.events = EPOLLIN;
        wake.data.u64 = kWakeToken;
        if (epoll_ctl(engine->epollFd, EPOLL_CTL_ADD, engine->wakeFd, &wake) != 0) status = QelErrnoStatus();
    }
    if (status == 0) status = reserveSlots(engine, maxFds);
    if (status == 0) status = QelTimerQueueReserve(&engine->timers, maxTimers);
    if (status != 0) {
        freeEngine(engine);
        return status;
    }
    *result = engine;
    return 0;
}

// Runs the callback of the fd whose event this is, unless it was removed
// since epoll reported it. Returns the callbacks run (0 or 1).
int32_t dispatchFd(QelSelectEngine *engine, uint64_t token) {
    const auto slot = static_cast<int32_t>(token & 0xFFFFFFFFu);
    const auto generation = static_cast<uint32_t>(token >> 32);
    std::unique_lock<std::mutex> lock(engine->mutex);
    if (slot >= engine->slotCapacity) return 0;
    QelFdSlot &entry = engine->slots[slot];
    if (entry.fd == nullptr || entry.generation != generation) return 0;
    QelFd *fd = entry.fd;
    const QelSelectCallback callback = fd->callback;
    engine->runningSlot = slot;
    engine->runningGeneration = generation;
    ++engine->fdDispatches;
    lock.unlock();
    callback(fd);
    lock.lock();
    engine->runningSlot = -1;
    engine->callbackDone.notify_all();
    return 1;
}

// The registration place of `fd` in `engine`, or -1 when it is not
// registered there. Called with the engine's mutex held. The fd's own word
// is believed only when the engine agrees: the record of an fd whose
// construction failed may hold anything.
int32_t registeredSlot(const QelSelectEngine *engine, const QelFd *fd) {
    if (fd->registered == 0 || fd->engine != engine || fd->registered > static_cast<uint32_t>(engine->slotCapacity))
        return -1;
    const auto slot = static_cast<int32_t>(fd->registered - 1);
    return engine->slots[slot].fd == fd ? slot : -1;
}

// The wait in milliseconds until `deadline` or the next timer, rounded up so
// the loop does not wake just before a timer is due; -1 waits without end.
int waitMilliseconds(QelSelectEngine *engine, int64_t deadline) {
    const int64_t nextDue = QelTimerQueueNextDue(engine);
    const int64_t until = nextDue < deadline ? nextDue : deadline;
    if (until == INT64_MAX) return -1;
    const int64_t left = until - QelTimestampGet();
    if (left <= 0) return 0;
    const int64_t milliseconds = (left + 999999) / 1000000;
    return milliseconds > INT_MAX ? INT_MAX : static_cast<int>(milliseconds);
}

}  // namespace

void QelSelectWake(QelSelectEngine *engine) {
    const uint64_t one = 1;
    // A full counter already wakes the loop, so a failed write loses nothing.
    [[maybe_unused]] const ssize_t written = write(engine->wakeFd, &one, sizeof one);
}

int32_t QelSelectConstruct(QelSelectEngine **engine, int32_t maxFds, int32_t maxTimers) {
    int32_t status = 0;
    if (QelFaultHit(QelFaultPoint::SelectConstruct, &status)) return status;
    if (engine == nullptr || maxFds < 1 || maxTimers < 0) return QEL_ERROR_INVALID;
    std::lock_guard<std::mutex> hold(gRegistryMutex);
    QelSelectEngine *existing = tThreadEngine.engine.load(std::memory_order_relaxed);
    if (existing == nullptr) {
        status = newEngine(&existing, maxFds, maxTimers);
        if (status != 0) return status;
        tThreadEngine.engine.store(existing, std::memory_order_release);
        *engine = existing;
        return 0;
    }
    {
        // A later user may need more room than the first (a module with timers
        // after one without): the engine keeps the largest room asked for.
        std::lock_guard<std::mutex> engineHold(existing->mutex);
        status = reserveSlots(existing, maxFds);
        if (status == 0) status = QelTimerQueueReserve(&existing->timers, maxTimers);
    }
    if (status != 0) return status;
    ++existing->uses;
    *engine = existing;
    return 0;
}

int32_t QelSelectDestruct(QelSelectEngine *engine, int32_t /*maxTimers*/) {
    if (engine == nullptr) return QEL_ERROR_INVALID;
    {
        std::lock_guard<std::mutex> hold(gRegistryMutex);
        if (--engine->uses > 0) return 0;
        if (engine->ownerSlot != nullptr) engine->ownerSlot->store(nullptr, std::memory_order_release);
    }
    freeEngine(engine);
    return 0;
}

int32_t QelSelectGetThreadEngine(QelSelectEngine **engine) {
    if (engine == nullptr) return QEL_ERROR_INVALID;
    *engine = nullptr;
    int32_t status = 0;
    if (QelFaultHit(QelFaultPoint::SelectGetThreadEngine, &status)) return status;
    *engine = tThreadEngine.engine.load(std::memory_order_acquire);
    return *engine != nullptr ? 0 : QEL_ERROR_NO_ENGINE;
}

bool QelSelectIsThreadEngine(const QelSelectEngine *engine) {
    return engine != nullptr && tThreadEngine.engine.load(std::memory_order_acquire) == engine;
}

int32_t QelSelectGetTimeoutInfo(QelSelectEngine *engine, QelTimerQueue **queue) {
    int32_t status = 0;
    if (QelFaultHit(QelFaultPoint::SelectGetTimeoutInfo, &status)) return status;
    if (engine == nullptr || queue == nullptr) return QEL_ERROR_INVALID;
    *queue = &engine->timers;
    return 0;
}

int32_t QelFdConstruct(QelFd *fd, QelSocket *socket) {
    int32_t status = 0;
    if (QelFaultHit(QelFaultPoint::FdConstruct, &status)) return status;
    if (fd == nullptr || socket == nullptr) return QEL_ERROR_INVALID;
    fd->socket = socket;
    fd->engine = nullptr;
    fd->callback = nullptr;
    fd->registered = 0;
    return 0;
}

int32_t QelFdDestruct(QelFd *fd) {
    if (fd == nullptr || fd->registered != 0) return QEL_ERROR_INVALID;  // remove it first
    fd->socket = nullptr;
    return 0;
}

int32_t QelSelectAdd(QelSelectEngine *engine, QelFd *fd, int32_t events, QelSelectCallback callback) {
    int32_t status = 0;
    if (QelFaultHit(QelFaultPoint::SelectAdd, &status)) return status;
    if (engine == nullptr || fd == nullptr || fd->socket == nullptr || fd->socket->handle < 0 ||
        callback == nullptr || events != kQelSelectRead)
        return QEL_ERROR_INVALID;
    std::lock_guard<std::mutex> hold(engine->mutex);
    if (fd->registered != 0) return QEL_ERROR_INVALID;
    if (engine->freeSlot < 0) return QEL_ERROR_CAPACITY;
    const int32_t slot = engine->freeSlot;
    QelFdSlot &entry = engine->slots[slot];
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = eventToken(slot, entry.generation + 1);
    // epoll itself hands a newly added, already readable fd to a thread
    // waiting in epoll_wait, so no wake-up is needed here.
    if (epoll_ctl(engine->epollFd, EPOLL_CTL_ADD, fd->socket->handle, &event) != 0) return QelErrnoStatus();
    engine->freeSlot = entry.nextFree;
    entry.fd = fd;
    entry.handle = fd->socket->handle;
    ++entry.generation;
    ++engine->registrations;
    fd->engine = engine;
    fd->callback = callback;
    fd->registered = static_cast<uint32_t>(slot) + 1;
    return 0;
}

int32_t QelSelectRemove(QelSelectEngine *engine, QelFd *fd) {
    if (engine == nullptr || fd == nullptr) return QEL_ERROR_INVALID;
    std::unique_lock<std::mutex> lock(engine->mutex);
    const int32_t slot = registeredSlot(engine, fd);
    if (slot < 0) return QEL_ERROR_NOT_FOUND;
    QelFdSlot &entry = engine->slots[slot];
    const uint32_t generation = entry.generation;
    // A descriptor already closed has left the epoll set by itself.
    epoll_event unused{};
    epoll_ctl(engine->epollFd, EPOLL_CTL_DEL, entry.handle, &unused);
    entry.fd = nullptr;
    entry.handle = -1;
    entry.nextFree = engine->freeSlot;
    engine->freeSlot = slot;
    --engine->registrations;
    fd->registered = 0;
    fd->callback = nullptr;
    // The owner removing from inside a callback must not wait for itself.
    if (!QelSelectOnEngineThread(engine)) {
        engine->callbackDone.wait(lock, [&] {
            return engine->runningSlot != slot || engine->runningGeneration != generation;
        });
    }
    return 0;
}

int32_t QelSelectWaitForCallback(QelSelectEngine *engine, QelFd *fd) {
    if (engine == nullptr || fd == nullptr) return QEL_ERROR_INVALID;
    std::unique_lock<std::mutex> lock(engine->mutex);
    const int32_t slot = registeredSlot(engine, fd);
    if (slot < 0) return QEL_ERROR_NOT_FOUND;
    // A callback changing what it reads must not wait for itself.
    if (QelSelectOnEngineThread(engine) || engine->runningSlot != slot ||
        engine->runningGeneration != engine->slots[slot].generation)
        return 0;
    const uint64_t run = engine->fdDispatches;
    engine->callbackDone.wait(lock, [&] { return engine->runningSlot != slot || engine->fdDispatches != run; });
    return 0;
}

int32_t QelSelectRunOnce(int32_t timeoutMs) {
    QelSelectEngine *engine = tThreadEngine.engine.load(std::memory_order_acquire);
    if (engine == nullptr) return QEL_ERROR_NO_ENGINE;
    const int64_t deadline =
        timeoutMs < 0 ? INT64_MAX : QelTimestampGet() + static_cast<int64_t>(timeoutMs) * 1000000;
    epoll_event events[kEventBatch];
    for (;;) {
        const int ready = epoll_wait(engine->epollFd, events, kEventBatch, waitMilliseconds(engine, deadline));
        if (ready < 0) return errno == EINTR ? 0 : QelErrnoStatus();
        int32_t ran = 0;
        for (int index = 0; index < ready; ++index) {
            if (events[index].data.u64 == kWakeToken) {
                uint64_t count = 0;
                [[maybe_unused]] const ssize_t drained = read(engine->wakeFd, &count, sizeof count);
            } else {
                ran += dispatchFd(engine, events[index].data.u64);
            }
        }
        ran += QelTimerQueueRunDue(engine);
        // A wake-up or a stale event that ran nothing is not the end of the wait.
        if (ran > 0 || timeoutMs == 0 || QelTimestampGet() >= deadline) return ran;
    }
}
