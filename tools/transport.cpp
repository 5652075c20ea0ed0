/*
 * Ties the RTP and RTCP modules to one object's lifetime, drives their select engine, and turns
 * stop signals into a flag to poll.
 */
#include "transport.h"

#include <qelrtp.h>

#include <algorithm>
#include <cerrno>
#include <csignal>

#include "tool_error.h"

namespace qeltool {

namespace {
volatile std::sig_atomic_t stopSignal = 0;
void onStopSignal(int) { stopSignal = 1; }
}  // namespace

Transport::Transport(uint32_t localAddress) {
    const int32_t rtp = rtpInitEx(localAddress);
    if (rtp != 0) throw ToolError(Failure::Network, withStatus("cannot start RTP", rtp));
    const int32_t rtcp = rtcpInitEx(localAddress);
    if (rtcp != 0) {
        // A constructor that throws gets no destructor call, so RTP is ended here.
        rtpEnd();
        throw ToolError(Failure::Network, withStatus("cannot start RTCP", rtcp));
    }
}

Transport::~Transport() {
    rtcpEnd();
    rtpEnd();
}

void Transport::runOnce(int32_t timeoutMs) {
    const int32_t result = QelSelectRunOnce(timeoutMs);
    // A signal such as SIGINT may interrupt the wait; that counts as a normal return, so the
    // caller can check stopRequested().
    if (result < 0 && result != QEL_STATUS_FROM_ERRNO(EINTR))
        throw ToolError(Failure::Network, withStatus("the select engine failed", result));
}

void installStopSignals() {
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

bool stopRequested() { return stopSignal != 0; }

int32_t waitMsUntil(int64_t deadlineNs, int64_t nowNs, int32_t maxMs) {
    if (deadlineNs <= nowNs) return 0;
    // Rounded up so as not to wake early: 1,500,000 ns left gives 2 ms.
    const int64_t ms = (deadlineNs - nowNs + 999999) / 1000000;
    return static_cast<int32_t>(std::min<int64_t>(ms, maxMs));
}

}  // namespace qeltool
