#include "tool_error.h"

#include <qelrtp.h>

#include <cstring>

namespace qeltool {

std::string describeStatus(int status) {
    // Core statuses wrap errno as -1000 - errno; everything else is the library's own code.
    const int errnoValue = -1000 - status;
    if (status <= -1000 && errnoValue > 0 && errnoValue < 4096) return std::strerror(errnoValue);
    return "status " + std::to_string(status);
}

}  // namespace qeltool
