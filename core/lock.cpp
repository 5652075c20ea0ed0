// Locks: one word that the threads agree on with atomic operations, and the
// kernel's futex to sleep on it while another thread holds it.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "core/fault.h"
#include "core/qel_core.h"

namespace {

uint32_t *futexWord(QelLock *lock) { return reinterpret_cast<uint32_t *>(&lock->state); }

}  // namespace

int32_t QelLockConstruct(QelLock *lock) {
    int32_t status = 0;
    if (QelFaultHit(QelFaultPoint::LockConstruct, &status)) return status;
    if (lock == nullptr) return QEL_ERROR_INVALID;
    lock->state.store(kQelLockFree, std::memory_order_relaxed);
    return 0;
}

int32_t QelLockDestruct(QelLock *lock) { return lock == nullptr ? QEL_ERROR_INVALID : 0; }

void QelLockWaitForIt(QelLock *lock) {
    // Marked contended before each sleep, so that the holder's release wakes
    // a sleeper; a thread that takes the lock this way leaves it marked, which
    // costs at most one needless wake-up.
    while (lock->state.exchange(kQelLockContended, std::memory_order_acquire) != kQelLockFree) {
        syscall(SYS_futex, futexWord(lock), FUTEX_WAIT_PRIVATE, kQelLockContended, nullptr, nullptr, 0);
    }
}

void QelLockWakeOne(QelLock *lock) { syscall(SYS_futex, futexWord(lock), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0); }
