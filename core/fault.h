// Test-only fault injection: makes a chosen core operation fail, so that
// every failure path of the library can be driven from a test. The hook is
// compiled into the library but hidden: the shared library does not export
// it; tests link the static build.
#pragma once

#include <atomic>
#include <cstdint>

enum class QelFaultPoint : int32_t {
    Any,  // every injectable call counts
    CBaseInit,
    AddressConstruct,
    HostLocalGetAddress,
    SocketConstruct,
    SocketSetBuffers,
    SocketSetBroadcast,
    SocketSetBlocking,
    SocketBind,
    SocketSend,
    SocketReceive,
    SocketGetLocalAddress,
    SocketGetBytesAvailable,
    SocketJoinMulticastGroup,
    FdConstruct,
    SelectConstruct,
    SelectGetThreadEngine,
    SelectGetTimeoutInfo,
    SelectAdd,
    TimerStart,
    LockConstruct,
    MemoryAlloc,
    ClockGet,
    Count
};

// From now on, the call at `point` that comes after `skip` calls at that
// point (all points when `point` is Any) fails with `status`, once. Arming
// replaces an earlier fault and turns counting on.
void QelFaultArm(QelFaultPoint point, int32_t skip, int32_t status);
// Clears any armed fault and every call count, and counts calls from now on
// (a sweep first counts the calls of a path, then fails each in turn).
void QelFaultReset();
// Clears any armed fault and stops counting: the core is back on its fast
// path, where the check costs one relaxed atomic load.
void QelFaultDisable();
// Calls seen at `point` since the last reset (Any: all injectable calls).
int32_t QelFaultCallCount(QelFaultPoint point);
// True once the armed fault has fired.
bool QelFaultFired();

// Set while a fault is armed or calls are counted.
extern std::atomic<bool> gQelFaultActive;
// Cold: the compiler keeps the call out of the packet paths' straight line.
[[gnu::cold]] bool QelFaultHitSlow(QelFaultPoint point, int32_t *status);

// Used by the core at the entry of each injectable operation: true when this
// call must fail; *status is then set. Relaxed order is enough: the flag
// only chooses the slow path, whose mutex orders the hook's state.
inline bool QelFaultHit(QelFaultPoint point, int32_t *status) {
    if (__builtin_expect(!gQelFaultActive.load(std::memory_order_relaxed), 1)) return false;
    return QelFaultHitSlow(point, status);
}
