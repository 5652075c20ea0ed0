// The test-only fault hook: counts injectable calls and fails the chosen one.
#include "core/fault.h"

#include <mutex>

#include "core/qel_core.h"

// The inline check at each injectable operation reads this flag first, and only while it is true
// do calls reach the slow path, which counts them and fails at most one per arming. Arming and
// resetting both raise the flag, and disabling lowers it. The counts and the armed fault live in
// one state guarded by a mutex.
std::atomic<bool> gQelFaultActive{false};

namespace {

constexpr int32_t kPointCount = static_cast<int32_t>(QelFaultPoint::Count);

struct FaultState {
    std::mutex mutex;
    int32_t calls[kPointCount] = {};
    bool armed = false;
    bool fired = false;
    QelFaultPoint armedPoint = QelFaultPoint::Any;
    int32_t skip = 0;  // calls at armedPoint still to let through
    int32_t status = QEL_ERROR_INJECTED;
};

FaultState &state() {
    // Constructed on first use, which C++ makes thread-safe, so the hook works even when called
    // during static initialisation.
    static FaultState faults;
    return faults;
}

int32_t pointIndex(QelFaultPoint point) {
    const int32_t index = static_cast<int32_t>(point);
    return index >= 0 && index < kPointCount ? index : -1;
}

}  // namespace

void QelFaultArm(QelFaultPoint point, int32_t skip, int32_t status) {
    FaultState &faults = state();
    std::lock_guard<std::mutex> hold(faults.mutex);
    // A point outside the enumeration, Count included, arms nothing, yet counting is still turned
    // on. Arming keeps the counts gathered so far.
    faults.armed = pointIndex(point) >= 0;
    faults.fired = false;
    faults.armedPoint = point;
    faults.skip = skip < 0 ? 0 : skip;
    faults.status = status;
    gQelFaultActive.store(true, std::memory_order_relaxed);
}

void QelFaultReset() {
    FaultState &faults = state();
    std::lock_guard<std::mutex> hold(faults.mutex);
    for (int32_t &count : faults.calls) count = 0;
    faults.armed = false;
    faults.fired = false;
    gQelFaultActive.store(true, std::memory_order_relaxed);
}

void QelFaultDisable() {
    FaultState &faults = state();
    std::lock_guard<std::mutex> hold(faults.mutex);
    for (int32_t &count : faults.calls) count = 0;
    faults.armed = false;
    faults.fired = false;
    gQelFaultActive.store(false, std::memory_order_relaxed);
}

int32_t QelFaultCallCount(QelFaultPoint point) {
    FaultState &faults = state();
    const int32_t index = pointIndex(point);
    std::lock_guard<std::mutex> hold(faults.mutex);
    return index < 0 ? 0 : faults.calls[index];
}

bool QelFaultFired() {
    FaultState &faults = state();
    std::lock_guard<std::mutex> hold(faults.mutex);
    return faults.fired;
}

bool QelFaultHitSlow(QelFaultPoint point, int32_t *status) {
    FaultState &faults = state();
    const int32_t index = pointIndex(point);
    if (index <= 0) return false;  // Any is a selector, not an operation
    std::lock_guard<std::mutex> hold(faults.mutex);
    ++faults.calls[index];
    // The slot of Any holds the total over all points. Both counts rise before the decision below,
    // so the call that fails is counted too.
    ++faults.calls[static_cast<int32_t>(QelFaultPoint::Any)];
    if (!faults.armed || faults.fired) return false;
    if (faults.armedPoint != QelFaultPoint::Any && faults.armedPoint != point) return false;
    // With skip 2, the first two matching calls bring it to 0 and the third fails. Calls at other
    // points return earlier and don't use it up.
    if (faults.skip > 0) {
        --faults.skip;
        return false;
    }
    faults.fired = true;
    if (status != nullptr) *status = faults.status;
    return true;
}
