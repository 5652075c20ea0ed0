/*
 * Appends the library's phrase for a status to a message.
 */
#include "tool_error.h"

#include <qelrtp.h>

namespace qeltool {

std::string withStatus(const std::string &message, int status) {
    return message + ": " + qelrtpStatusText(status);
}

}  // namespace qeltool
