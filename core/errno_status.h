// The core status of the system call that just failed: -1000 - errno.
#pragma once

#include <cerrno>
#include <cstdint>

#include "qelcore.h"

inline int32_t QelErrnoStatus() { return QEL_STATUS_FROM_ERRNO(errno); }
