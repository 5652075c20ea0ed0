// SDES items in the form the reports carry them: type, length, text, then
// one to four zero bytes up to the next 32-bit boundary.
#include <cstring>

#include "rtcp/rtcp_session.h"

void buildSdesItem(uint8_t type, uint8_t *destination, const char *text, int32_t length) {
    destination[0] = type;
    destination[1] = static_cast<uint8_t>(length);
    std::memcpy(destination + 2, text, static_cast<size_t>(length));
    // The zero bytes end the chunk's item list and pad it, so there is
    // always at least one.
    const int32_t zeroBytes = 4 - ((length + 2) % 4);
    std::memset(destination + 2 + length, 0, static_cast<size_t>(zeroBytes));
}
