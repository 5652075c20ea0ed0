// qelrtpStatusText: a phrase of its own for every status the interface
// returns, and one fixed phrase for anything else.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <set>
#include <string>

#include "qelcore.h"
#include "qelrtp_types.h"

namespace {

// One row of the table: the status handed to qelrtpStatusText and a label that appears only in
// failure messages.
struct KnownStatus {
    const char *name;
    int32_t status;
};

// The statuses must differ from one another: two rows with the same number would get the same
// phrase, and the second would fail the uniqueness check.
const KnownStatus kKnown[] = {
    {"Success", 0},
    {"RtpError", RTP_ERROR},
    {"Closed", RTP_ERROR_CLOSED},
    {"Truncated", RTP_ERROR_TRUNCATED},
    {"Foreign", RTP_ERROR_FOREIGN},
    {"OutOfRange", RTP_ERROR_OUT_OF_RANGE},
    {"Auth", RTP_ERROR_AUTH},
    {"Rtcp", RTP_ERROR_RTCP},
    {"RtcpInit", RTCP_ERROR_INIT},
    {"SsrcCollision", RTCP_ERROR_SSRC_COLLISION},
    {"UnknownSource", RTCP_ERROR_UNKNOWN_SOURCE},
    {"BadPacket", RTCP_ERROR_BAD_PACKET},
    {"NoEngine", QEL_ERROR_NO_ENGINE},
    {"Capacity", QEL_ERROR_CAPACITY},
    {"NotFound", QEL_ERROR_NOT_FOUND},
    {"Injected", QEL_ERROR_INJECTED},
    {"WouldBlock", QEL_ERROR_WOULD_BLOCK},
    {"NoMemory", QEL_ERROR_NO_MEMORY},
    {"Invalid", QEL_ERROR_INVALID},
    {"AddressInUse", QEL_STATUS_FROM_ERRNO(EADDRINUSE)},
    {"AddressNotAvailable", QEL_STATUS_FROM_ERRNO(EADDRNOTAVAIL)},
    {"NetworkUnreachable", QEL_STATUS_FROM_ERRNO(ENETUNREACH)},
    {"Interrupted", QEL_STATUS_FROM_ERRNO(EINTR)},
};

// A std::string, so that comparing it with the returned const char * compares characters and not
// addresses.
const std::string kUnknown = "unknown status";

TEST(StatusText, EveryStatusOfTheInterfaceHasAPhraseOfItsOwn) {
    std::set<std::string> seen;
    for (const KnownStatus &known : kKnown) {
        const char *text = qelrtpStatusText(known.status);
        ASSERT_NE(text, nullptr) << known.name;
        EXPECT_GT(std::strlen(text), 3u) << known.name;
        EXPECT_NE(text, kUnknown) << known.name;
        // insert gives false when the phrase is already in the set, so the message names the
        // second status to use it.
        EXPECT_TRUE(seen.insert(text).second) << known.name << " shares its phrase: " << text;
    }
}

// The system's failures read as the C library describes their errno, in
// English whatever the locale, and the phrase stays put when others are asked for.
TEST(StatusText, SystemFailuresReadAsTheirErrno) {
    // The pointer is kept, not copied, because the checks below ask whether the text behind it
    // survives later calls.
    const char *inUse = qelrtpStatusText(QEL_STATUS_FROM_ERRNO(EADDRINUSE));
    EXPECT_STREQ(inUse, "Address already in use");
    EXPECT_STREQ(qelrtpStatusText(QEL_ERROR_INVALID), "Invalid argument");
    const std::string before = inUse;
    // Asking for 199 other texts would overwrite the phrase if the function formatted into a
    // shared buffer.
    for (int error = 1; error < 200; error++) qelrtpStatusText(QEL_STATUS_FROM_ERRNO(error));
    EXPECT_EQ(inUse, before);
    // Both sides are const char *, so this compares addresses: the same status must give the same
    // pointer again.
    EXPECT_EQ(qelrtpStatusText(QEL_STATUS_FROM_ERRNO(EADDRINUSE)), inUse) << "one constant string";
}

class UnknownStatusText : public ::testing::TestWithParam<int32_t> {};

TEST_P(UnknownStatusText, GivesTheFixedPhrase) { EXPECT_EQ(qelrtpStatusText(GetParam()), kUnknown); }

// The values include a positive number and both ends of the range. INT32_MIN matters to a lookup
// that negates its argument, since its negation does not fit in an int32_t.
INSTANTIATE_TEST_SUITE_P(Values, UnknownStatusText,
                         ::testing::Values(1, -353, -355, -903, -1000, QEL_STATUS_FROM_ERRNO(3000),
                                           QEL_STATUS_FROM_ERRNO(100000), INT32_MIN, INT32_MAX));

}  // namespace
