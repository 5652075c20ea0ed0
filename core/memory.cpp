// Memory from the C heap.
#include <cstdlib>

#include "core/fault.h"
#include "core/qel_core.h"

void *QelMemoryAlloc(size_t size) {
    int32_t status = 0;
    if (QelFaultHit(QelFaultPoint::MemoryAlloc, &status)) return nullptr;
    // A zero-size request still gives a distinct block the caller can free.
    return std::malloc(size == 0 ? 1 : size);
}

void QelMemoryFree(void *memory) { std::free(memory); }
