// The list of engines a module's starts made, in the order of their latest start.
#include "core/module_engines.h"

#include <cstdlib>

namespace {

// Moves the entry at `index` to the end, keeping the order of the others.
void moveToEnd(QelModuleEngines *list, int32_t index) {
    // Saved first because the shift overwrites its slot: index 0 of A, B, C gives B, C, A.
    const QelEngineStarts moved = list->entries[index];
    for (int32_t next = index + 1; next < list->count; ++next) list->entries[next - 1] = list->entries[next];
    list->entries[list->count - 1] = moved;
}

}  // namespace

int32_t QelModuleEnginesAdd(QelModuleEngines *list, QelSelectEngine *engine, QelTimerQueue *queue) {
    for (int32_t index = 0; index < list->count; ++index) {
        // A repeat start raises the count and makes the entry latest; the queue recorded first
        // stays, and `queue` is not looked at.
        if (list->entries[index].engine == engine) {
            ++list->entries[index].starts;
            moveToEnd(list, index);
            return 0;
        }
    }
    if (list->count == list->capacity) {
        const int32_t capacity = list->capacity == 0 ? 4 : 2 * list->capacity;
        auto *grown = static_cast<QelEngineStarts *>(
            std::realloc(list->entries, sizeof(QelEngineStarts) * static_cast<size_t>(capacity)));
        // A failed realloc leaves the old block valid, so the earlier entries stay usable.
        if (grown == nullptr) return QEL_ERROR_NO_MEMORY;
        list->entries = grown;
        list->capacity = capacity;
    }
    list->entries[list->count++] = QelEngineStarts{engine, queue, 1};
    return 0;
}

QelSelectEngine *QelModuleEnginesTake(QelModuleEngines *list) {
    if (list->count == 0) return nullptr;
    int32_t index = list->count - 1;
    for (int32_t own = 0; own < list->count; ++own) {
        if (QelSelectIsThreadEngine(list->entries[own].engine)) index = own;
    }
    QelEngineStarts &entry = list->entries[index];
    // Copied before moveToEnd, which can put another engine's entry in the slot `entry` refers to.
    QelSelectEngine *engine = entry.engine;
    if (--entry.starts == 0) {
        // With the spent entry last, lowering the count drops it and the others keep their order.
        moveToEnd(list, index);
        if (--list->count == 0) {
            std::free(list->entries);
            *list = QelModuleEngines{};
        }
    }
    return engine;
}

// The result points into the array, so a later Add or Take may move, overwrite or free it; use it
// under the module's lock.
const QelEngineStarts *QelModuleEnginesLatest(const QelModuleEngines *list) {
    return list->count > 0 ? &list->entries[list->count - 1] : nullptr;
}
