// libsndfile's account of the last failure, as a clause of one of our lines.
#pragma once

#include <sndfile.h>

#include <string>

namespace qeltool {

inline std::string soundFileError(SNDFILE *file) {
    std::string text = sf_strerror(file);
    const std::string systemPrefix = "System error : ";
    if (text.rfind(systemPrefix, 0) == 0) text.erase(0, systemPrefix.size());
    while (!text.empty() && (text.back() == '.' || text.back() == '\n')) text.pop_back();
    return text;
}

}  // namespace qeltool
