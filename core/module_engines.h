// The engines that a module's starts gave to their threads. Each start adds
// a use of the calling thread's engine and records it here; each stop takes
// one recorded use back, so every engine gets exactly the stops that its
// starts asked for, whichever threads they come from.
#pragma once

#include <cstdint>

#include "core/qel_core.h"

struct QelEngineStarts {
    QelSelectEngine *engine;
    QelTimerQueue *queue;  // the engine's timer queue, for a module that keeps one
    int32_t starts;        // the module's uses of the engine not yet dropped
};

// The recorded engines, the one started last at the end. Not locked: the
// module guards it with its own lock. Zero is the empty list.
struct QelModuleEngines {
    QelEngineStarts *entries;
    int32_t count;
    int32_t capacity;
};

// Records one start that gave `engine` (and its `queue`, or null); the
// engine becomes the latest. QEL_ERROR_NO_MEMORY when the list cannot grow,
// and nothing is recorded. Start and stop are not packet paths: the list
// allocates.
int32_t QelModuleEnginesAdd(QelModuleEngines *list, QelSelectEngine *engine, QelTimerQueue *queue);

// Takes one recorded start back and returns the engine whose use the caller
// now drops: the calling thread's own engine when the list holds it, else the
// latest. Null when nothing is recorded.
QelSelectEngine *QelModuleEnginesTake(QelModuleEngines *list);

// The latest recorded engine, which serves the module's sessions on threads
// without an engine of their own; null when nothing is recorded.
const QelEngineStarts *QelModuleEnginesLatest(const QelModuleEngines *list);
