// The wall clock in NTP form.
#include "rtcp/rtcp_session.h"

uint64_t ntpTimeNow() {
    QelTime now{};
    QelTimeConstruct(&now, 0, 0);
    QelClockGet(&now);
    QelNtpTime ntp{};
    QelNtpTimeConstructFromTime(&ntp, &now, kQelNtpMode32x32);
    return QelNtpTimeTo64(&ntp);
}
