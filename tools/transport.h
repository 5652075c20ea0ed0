// The library as this process uses it: both modules started on the main
// thread, whose select engine the tool drives; and the signals that end a run.
#pragma once

#include <cstdint>

namespace qeltool {

class Transport {
public:
    // Starts the RTP and RTCP modules bound to localAddress (0: any). Throws ToolError.
    explicit Transport(uint32_t localAddress);
    ~Transport();
    Transport(const Transport &) = delete;
    Transport &operator=(const Transport &) = delete;

    // Serves due timers and readable sockets for up to timeoutMs; callbacks
    // run inside this call, on this thread. Throws ToolError on a failing engine.
    static void runOnce(int32_t timeoutMs);
};

// SIGINT and SIGTERM end the run in an orderly way, so that files are closed.
void installStopSignals();
bool stopRequested();

// The wait until deadlineNs, in whole milliseconds rounded up, at most maxMs.
int32_t waitMsUntil(int64_t deadlineNs, int64_t nowNs, int32_t maxMs);

}  // namespace qeltool
