// Locks: a plain pthread mutex in the caller's record.
#include "core/fault.h"
#include "core/qel_core.h"

int32_t QelLockConstruct(QelLock *lock) {
    int32_t status = 0;
    if (QelFaultHit(QelFaultPoint::LockConstruct, &status)) return status;
    if (lock == nullptr) return QEL_ERROR_INVALID;
    const int result = pthread_mutex_init(&lock->mutex, nullptr);
    return result == 0 ? 0 : QEL_STATUS_FROM_ERRNO(result);
}

int32_t QelLockDestruct(QelLock *lock) {
    if (lock == nullptr) return QEL_ERROR_INVALID;
    const int result = pthread_mutex_destroy(&lock->mutex);
    return result == 0 ? 0 : QEL_STATUS_FROM_ERRNO(result);
}

void QelLockGet(QelLock *lock) { pthread_mutex_lock(&lock->mutex); }

void QelLockRelease(QelLock *lock) { pthread_mutex_unlock(&lock->mutex); }
