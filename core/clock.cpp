// The wall clock, NTP time and the monotonic running timestamp.
#include <ctime>

#include "core/errno_status.h"
#include "core/fault.h"
#include "core/qel_core.h"

namespace {
constexpr int64_t kNanosecondsPerSecond = 1000000000;
// Seconds from 1900-01-01 (NTP's origin) to 1970-01-01 (the system's).
constexpr int64_t kNtpUnixOffsetSeconds = 2208988800;
}  // namespace

int32_t QelTimeConstruct(QelTime *time, int64_t seconds, int64_t nanoseconds) {
    if (time == nullptr) return QEL_ERROR_INVALID;
    // Carry whole seconds out of the nanoseconds, so 0 <= nanoseconds < 1 s.
    seconds += nanoseconds / kNanosecondsPerSecond;
    nanoseconds %= kNanosecondsPerSecond;
    // A C++ remainder takes the sign of the dividend, so a negative one borrows a second: 0 s and
    // -1 ns become -1 s and 999999999 ns.
    if (nanoseconds < 0) {
        nanoseconds += kNanosecondsPerSecond;
        --seconds;
    }
    time->seconds = seconds;
    time->nanoseconds = nanoseconds;
    return 0;
}

int32_t QelClockGet(QelTime *now) {
    int32_t status = 0;
    if (QelFaultHit(QelFaultPoint::ClockGet, &status)) return status;
    if (now == nullptr) return QEL_ERROR_INVALID;
    timespec wall{};
    if (clock_gettime(CLOCK_REALTIME, &wall) != 0) return QelErrnoStatus();
    now->seconds = wall.tv_sec;
    now->nanoseconds = wall.tv_nsec;
    return 0;
}

int32_t QelNtpTimeConstructFromTime(QelNtpTime *ntp, const QelTime *time, int32_t mode) {
    if (ntp == nullptr || time == nullptr || mode != kQelNtpMode32x32) return QEL_ERROR_INVALID;
    if (time->nanoseconds < 0 || time->nanoseconds >= kNanosecondsPerSecond) return QEL_ERROR_INVALID;
    // The seconds wrap modulo 2^32 as NTP eras do.
    ntp->seconds = static_cast<uint32_t>(static_cast<uint64_t>(time->seconds + kNtpUnixOffsetSeconds));
    // Scales the nanoseconds to units of 2^-32 s, so 500000000 becomes 0x80000000. The range check
    // above keeps the quotient below 2^32.
    ntp->fraction =
        static_cast<uint32_t>((static_cast<uint64_t>(time->nanoseconds) << 32) / kNanosecondsPerSecond);
    return 0;
}

uint64_t QelNtpTimeTo64(const QelNtpTime *ntp) {
    return (static_cast<uint64_t>(ntp->seconds) << 32) | ntp->fraction;
}

int64_t QelTimestampGet() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * kNanosecondsPerSecond + now.tv_nsec;
}
