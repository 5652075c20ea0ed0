// Every status the interface returns, in words.
#include <cstring>

#include "qelcore.h"
#include "qelrtp_types.h"

namespace {

// One row of the table. The phrases are string literals, so the pointer handed to a caller stays
// valid for the whole run and is never freed.
struct StatusPhrase {
    int32_t status;
    const char *text;
};

// The library's own codes and the core's, errno ones apart.
constexpr StatusPhrase kPhrases[] = {
    {0, "success"},
    {RTP_ERROR, "a malformed RTP packet, the session's own packet coming back, or no session"},
    {RTP_ERROR_CLOSED, "the session is being closed"},
    {RTP_ERROR_TRUNCATED, "the datagram is larger than the buffer"},
    {RTP_ERROR_FOREIGN, "the datagram came from a sender the session's source policy refuses"},
    {RTP_ERROR_OUT_OF_RANGE, "a tone index beyond the tones received"},
    {RTP_ERROR_AUTH, "the secure media protection refused the packet"},
    {RTP_ERROR_RTCP, "the datagram on the RTP port was RTCP, handed to the RTCP session"},
    {RTCP_ERROR_INIT, "the RTCP module could not start"},
    {RTCP_ERROR_SSRC_COLLISION, "another source uses the session's SSRC"},
    {RTCP_ERROR_UNKNOWN_SOURCE, "no participant with that SSRC"},
    {RTCP_ERROR_BAD_PACKET, "an RTCP packet's lengths overrun the datagram"},
    {QEL_ERROR_NO_ENGINE, "the calling thread has no select engine"},
    {QEL_ERROR_CAPACITY, "the select engine has no room left for sockets or timers"},
    {QEL_ERROR_NOT_FOUND, "no such registration, timer or address"},
    {QEL_ERROR_INJECTED, "a fault injected for testing"},
};

// Linux keeps errno values within 1 to 4095, so a status further below zero than that is not
// looked up as one.
constexpr int32_t kLargestErrno = 4095;

}  // namespace

extern "C" {

// Gives a constant string for any status, never null. The table is searched first, so a code
// listed there keeps its own phrase even if it also lies in the errno range.
const char *qelrtpStatusText(int32_t status) {
    for (const StatusPhrase &phrase : kPhrases)
        if (phrase.status == status) return phrase.text;
    // glibc's own table of errno descriptions: constant strings, never
    // translated, never rewritten, unlike strerror's buffer.
    if (status < QEL_STATUS_FROM_ERRNO(0) && status >= QEL_STATUS_FROM_ERRNO(kLargestErrno)) {
        // Undoes QEL_STATUS_FROM_ERRNO by subtraction: the status made from errno 22 gives 22
        // back, and with it the description of EINVAL.
        const char *description = strerrordesc_np(QEL_STATUS_FROM_ERRNO(0) - status);
        // Null means glibc knows no such errno, which falls through to the unknown phrase.
        if (description != nullptr) return description;
    }
    return "unknown status";
}

}  // extern "C"
