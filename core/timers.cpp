// Timers: a binary min-heap on the due time per engine, served by the
// engine's loop. Start and cancel cost O(log n); each timer keeps its place
// in the heap, so a cancel needs no search.
#include <cstdlib>

#include "core/fault.h"
#include "core/select_engine.h"

namespace {

// About 73 years: far enough to mean "never" and safe from overflow when
// added to a timestamp.
constexpr int64_t kLongestDelayNs = INT64_MAX / 4;

// The room that a queue without any is given when a timer needs it.
constexpr int32_t kFirstRoom = 16;

// A timer's own word on its place can be stale or, for a record that was
// never started, anything: believe it only when the heap agrees.
bool queued(const QelTimerQueue *queue, const QelTimer *timer) {
    return timer->heapIndex >= 0 && timer->heapIndex < queue->size && queue->heap[timer->heapIndex] == timer;
}

void place(QelTimerQueue *queue, int32_t index, QelTimer *timer) {
    queue->heap[index] = timer;
    timer->heapIndex = index;
}

void siftUp(QelTimerQueue *queue, int32_t index) {
    QelTimer *timer = queue->heap[index];
    while (index > 0) {
        const int32_t parent = (index - 1) / 2;
        if (queue->heap[parent]->dueNs <= timer->dueNs) break;
        place(queue, index, queue->heap[parent]);
        index = parent;
    }
    place(queue, index, timer);
}

void siftDown(QelTimerQueue *queue, int32_t index) {
    QelTimer *timer = queue->heap[index];
    for (;;) {
        int32_t child = 2 * index + 1;
        if (child >= queue->size) break;
        if (child + 1 < queue->size && queue->heap[child + 1]->dueNs < queue->heap[child]->dueNs) ++child;
        if (queue->heap[child]->dueNs >= timer->dueNs) break;
        place(queue, index, queue->heap[child]);
        index = child;
    }
    place(queue, index, timer);
}

// Restores the heap after the timer at `index` changed its due time.
void reposition(QelTimerQueue *queue, int32_t index) {
    if (index > 0 && queue->heap[(index - 1) / 2]->dueNs > queue->heap[index]->dueNs) {
        siftUp(queue, index);
    } else {
        siftDown(queue, index);
    }
}

void removeAt(QelTimerQueue *queue, int32_t index) {
    queue->heap[index]->heapIndex = -1;
    --queue->size;
    if (index == queue->size) return;
    place(queue, index, queue->heap[queue->size]);
    reposition(queue, index);
}

}  // namespace

int32_t QelTimerQueueReserve(QelTimerQueue *queue, int32_t capacity) {
    if (capacity <= queue->capacity) return 0;
    auto *grown = static_cast<QelTimer **>(std::realloc(queue->heap, sizeof(QelTimer *) * capacity));
    if (grown == nullptr) return QEL_ERROR_NO_MEMORY;
    queue->heap = grown;
    queue->capacity = capacity;
    return 0;
}

int32_t QelTimerQueueMakeRoom(QelTimerQueue *queue) {
    if (queue == nullptr) return QEL_ERROR_INVALID;
    std::lock_guard<std::mutex> hold(queue->engine->mutex);
    if (queue->size < queue->capacity) return 0;
    return QelTimerQueueReserve(queue, queue->capacity == 0 ? kFirstRoom : 2 * queue->capacity);
}

int64_t QelTimerQueueNextDue(QelSelectEngine *engine) {
    std::lock_guard<std::mutex> hold(engine->mutex);
    return engine->timers.size > 0 ? engine->timers.heap[0]->dueNs : INT64_MAX;
}

int32_t QelTimerQueueRunDue(QelSelectEngine *engine) {
    QelTimerQueue *queue = &engine->timers;
    std::unique_lock<std::mutex> lock(engine->mutex);
    const int64_t now = QelTimestampGet();
    // A one-shot timer that a callback starts again with no delay waits for
    // the next round, so this loop always ends.
    int32_t budget = queue->size;
    int32_t ran = 0;
    while (budget-- > 0 && queue->size > 0 && queue->heap[0]->dueNs <= now) {
        QelTimer *timer = queue->heap[0];
        if (timer->periodNs > 0) {
            // Re-armed before it runs, so a cancel from the callback or from
            // another thread finds it in the heap. A loop that fell behind
            // skips the periods it missed rather than running them in a burst.
            int64_t next = timer->dueNs + timer->periodNs;
            if (next <= now) next = now + timer->periodNs;
            timer->dueNs = next;
            siftDown(queue, 0);
        } else {
            removeAt(queue, 0);
        }
        const QelTimerCallback callback = timer->callback;
        void *const context = timer->context;
        engine->runningTimer = timer;
        lock.unlock();
        callback(context);  // its result has no meaning to the engine
        lock.lock();
        // The timer may be gone by now (cancelled and freed by its callback):
        // only the engine's own record is touched.
        engine->runningTimer = nullptr;
        engine->callbackDone.notify_all();
        ++ran;
    }
    return ran;
}

int32_t QelTimerStart(QelTimerQueue *queue, QelTimer *timer, int32_t kind, uint64_t delayNs,
                      QelTimerCallback callback, void *context) {
    int32_t status = 0;
    if (QelFaultHit(QelFaultPoint::TimerStart, &status)) return status;
    if (queue == nullptr || timer == nullptr || callback == nullptr ||
        (kind != kQelTimerOnce && kind != kQelTimerPeriodic) || (kind == kQelTimerPeriodic && delayNs == 0))
        return QEL_ERROR_INVALID;
    const int64_t delay = delayNs > static_cast<uint64_t>(kLongestDelayNs) ? kLongestDelayNs
                                                                            : static_cast<int64_t>(delayNs);
    QelSelectEngine *engine = queue->engine;
    std::lock_guard<std::mutex> hold(engine->mutex);
    const bool restart = queued(queue, timer);
    if (!restart && queue->size >= queue->capacity) return QEL_ERROR_CAPACITY;
    // A cancel reads the queue before it takes the engine's lock: a timer
    // started again on the same queue (by its own callback, say, while
    // another thread cancels it) leaves that word untouched.
    if (timer->queue != queue) timer->queue = queue;
    timer->callback = callback;
    timer->context = context;
    timer->periodNs = kind == kQelTimerPeriodic ? delay : 0;
    timer->dueNs = QelTimestampGet() + delay;
    if (restart) {
        reposition(queue, timer->heapIndex);
    } else {
        place(queue, queue->size++, timer);
        siftUp(queue, timer->heapIndex);
    }
    // A loop waiting on another thread computed its wait from the old first
    // timer; this one may be due sooner.
    if (queue->heap[0] == timer && !QelSelectOnEngineThread(engine)) QelSelectWake(engine);
    return 0;
}

int32_t QelTimerCancel(QelTimer *timer, int32_t waitFlag) {
    if (timer == nullptr || timer->queue == nullptr) return QEL_ERROR_INVALID;
    QelTimerQueue *queue = timer->queue;
    QelSelectEngine *engine = queue->engine;
    std::unique_lock<std::mutex> lock(engine->mutex);
    if (queued(queue, timer)) removeAt(queue, timer->heapIndex);
    // The owner cancelling from inside a callback must not wait for itself.
    if (waitFlag != 0 && !QelSelectOnEngineThread(engine)) {
        engine->callbackDone.wait(lock, [&] { return engine->runningTimer != timer; });
    }
    return 0;
}
