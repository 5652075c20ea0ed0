// The core's counted start and stop. Nothing on Linux needs setting up, but
// the count keeps every start paired with a stop, as callers rely on.
#include <atomic>

#include "core/fault.h"
#include "core/qel_core.h"

namespace {
std::atomic<int32_t> gStartCount{0};
}

int32_t QelCBaseInit() {
    int32_t status = 0;
    if (QelFaultHit(QelFaultPoint::CBaseInit, &status)) return status;
    gStartCount.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

int32_t QelCBaseEnd() {
    int32_t count = gStartCount.load(std::memory_order_relaxed);
    do {
        if (count <= 0) return QEL_ERROR_INVALID;  // a stop without a start
    } while (!gStartCount.compare_exchange_weak(count, count - 1, std::memory_order_relaxed));
    return 0;
}
