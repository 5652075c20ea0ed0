// When a session's reports go out: every 5 s on a periodic timer (the fixed
// mode), or after RFC 3550 intervals drawn afresh for every report, on a
// timer that runs once and is started again by each expiry. At each expiry
// the interval is worked out again from who is in the session now (timer
// reconsideration): a report goes out only once the new interval since the
// last report has passed, else the timer waits for the rest of it.
#include <atomic>

#include "rtcp/report_interval.h"
#include "rtcp/rtcp_session.h"

namespace {

std::atomic<uint64_t> reportPeriodNs{5'000'000'000ULL};

// UDP and IP headers: the size of a compound on the network. An IPv4
// peer of a dual-stack socket (IPv4-mapped) is reached over IPv4.
constexpr int32_t kUdpIpv4HeaderBytes = 28;
constexpr int32_t kUdpIpv6HeaderBytes = 48;

int32_t lowerHeaderBytes(const RtcpSession *session) {
    const QelEndpoint &remote = session->remote;
    const bool overIpv6 = remote.any.sa_family == AF_INET6 && !QelIsIpv4Mapped(remote.ipv6.sin6_addr);
    return overIpv6 ? kUdpIpv6HeaderBytes : kUdpIpv4HeaderBytes;
}

// An RR and SDES header without report blocks, in front of the CNAME item.
constexpr int32_t kBareReportBytes = 16;

// Members heard lately (past probation or having sent RTCP, not departed,
// not timed out) and those of them that sent RTP since our last report,
// with this session counted as one more. The caller holds the lock.
ReportAudience countAudience(const RtcpSession *session) {
    ReportAudience audience{1, session->sentSinceReport != 0 ? 1 : 0, session->sentSinceReport != 0};
    for (int32_t i = 0; i < session->participantCount; ++i) {
        const RtcpParticipant &entry = session->participants[i];
        if (entry.invalid != 0 || session->reportsBuilt - entry.lastHeard >= kRtcpSilentReportsBeforeTimeout) continue;
        if (entry.sequence.probation != 0 && entry.sentReport == 0) continue;
        ++audience.members;
        if (entry.hasNewData != 0) ++audience.senders;
    }
    return audience;
}

// The caller holds the lock.
int64_t drawIntervalNs(RtcpSession *session, const ReportAudience &audience) {
    ReportIntervalInputs inputs{};
    inputs.audience = audience;
    inputs.rtcpBytesPerSecond = rtcpShareBytesPerSecond(session->sessionBandwidthBps);
    inputs.averageReportBytes = session->averageReportBytes;
    inputs.minimumSeconds =
        minimumReportSeconds(session->intervalMode == RTCP_INTERVAL_RFC3550_REDUCED, session->sessionBandwidthBps);
    inputs.initial = session->initialReport != 0;
    return randomisedReportIntervalNs(inputs, &session->intervalRandom);
}

int32_t startOnce(RtcpSession *session, int64_t delayNs);

int32_t reconsideringTimerCallback(void *context) {
    auto *session = static_cast<RtcpSession *>(context);
    const int64_t now = QelTimestampGet();
    QelLockGet(&session->lock);
    // Stopped while this run was on its way: neither report nor restart.
    if (session->reportTimerRunning == 0) {
        QelLockRelease(&session->lock);
        return 1;
    }
    const ReportAudience audience = countAudience(session);
    const int64_t due = session->lastReportNs + drawIntervalNs(session, audience);
    QelLockRelease(&session->lock);

    int64_t next = due;
    if (due <= now) {
        const int32_t sent = sendCompoundReport(session);
        QelLockGet(&session->lock);
        if (sent > 0)
            session->averageReportBytes = nextAverageReportBytes(session->averageReportBytes, sent + lowerHeaderBytes(session));
        session->lastReportNs = now;
        session->initialReport = 0;
        next = now + drawIntervalNs(session, audience);
        QelLockRelease(&session->lock);
    }
    startOnce(session, next - now);
    return 1;
}

QelTimerQueue *reportQueueOf(RtcpSession *session) {
    QelTimerQueue *queue = nullptr;
    if (QelSelectGetTimeoutInfo(session->selectEngine, &queue) != 0 || queue == nullptr) {
        queue = rtcpModuleTimerQueue();
    }
    return queue;
}

// Started without the lock: the core may hold its own lock while a callback
// runs, and the callback takes the session's. The engine of a thread that
// started only the RTP module has no room for timers: it is given room
// rather than leaving the reports unsent.
template <typename Start>
int32_t startWithRoom(QelTimerQueue *queue, Start start) {
    int32_t started = start();
    if (started == QEL_ERROR_CAPACITY && QelTimerQueueMakeRoom(queue) == 0) started = start();
    return started;
}

int32_t startOnce(RtcpSession *session, int64_t delayNs) {
    QelTimerQueue *queue = session->reportQueue;
    const auto delay = static_cast<uint64_t>(delayNs > 0 ? delayNs : 0);
    return startWithRoom(queue, [&] {
        return QelTimerStart(queue, &session->reportTimer, kQelTimerOnce, delay, reconsideringTimerCallback, session);
    });
}

}  // namespace

void rtcpSetReportPeriod(uint64_t periodNs) { reportPeriodNs.store(periodNs); }

void cancelReportTimer(RtcpSession *session) {
    QelLockGet(&session->lock);
    const uint32_t running = session->reportTimerRunning;
    session->reportTimerRunning = 0;
    QelLockRelease(&session->lock);
    if (running == 0) return;
    QelTimerCancel(&session->reportTimer, 1);
    // A reconsidering run that was under way may have started the timer
    // again before it ended; its later runs see the timer stopped and do
    // nothing, so the second cancel leaves none behind.
    QelTimerCancel(&session->reportTimer, 1);
}

int32_t startReportTimer(RtcpSession *session) {
    QelTimerQueue *queue = reportQueueOf(session);
    QelLockGet(&session->lock);
    session->reportQueue = queue;
    const bool fixed = session->intervalMode == RTCP_INTERVAL_FIXED;
    int64_t firstNs = 0;
    if (!fixed) {
        // Joining: the first interval uses half the minimum and the likely
        // size of the first report.
        if (session->averageReportBytes == 0.0)
            session->averageReportBytes = kBareReportBytes + session->cnameItem[1] + 6 + lowerHeaderBytes(session);
        session->initialReport = 1;
        session->lastReportNs = QelTimestampGet();
        firstNs = drawIntervalNs(session, countAudience(session));
    }
    // Marked before the start, so that the first run finds it running; a
    // failed start clears it again.
    session->reportTimerRunning = 1;
    QelLockRelease(&session->lock);

    const int32_t started =
        fixed ? startWithRoom(queue,
                              [&] {
                                  return QelTimerStart(queue, &session->reportTimer, kQelTimerPeriodic,
                                                       reportPeriodNs.load(), rtcpReportTimerCallback, session);
                              })
              : startOnce(session, firstNs);
    if (started == 0) return 0;
    QelLockGet(&session->lock);
    session->reportTimerRunning = 0;
    QelLockRelease(&session->lock);
    return started;
}

void noteCompoundReceived(RtcpSession *session, int32_t bytes) {
    if (session->intervalMode != RTCP_INTERVAL_FIXED && session->averageReportBytes != 0.0)
        session->averageReportBytes = nextAverageReportBytes(session->averageReportBytes, bytes + lowerHeaderBytes(session));
}

int32_t rtcpSetReportInterval(RtcpSessionHandle session, int32_t mode, uint32_t sessionBandwidthBps) {
    if (session == nullptr) return QEL_ERROR_INVALID;
    if (mode != RTCP_INTERVAL_FIXED && mode != RTCP_INTERVAL_RFC3550 && mode != RTCP_INTERVAL_RFC3550_REDUCED)
        return QEL_ERROR_INVALID;
    if (mode != RTCP_INTERVAL_FIXED && sessionBandwidthBps == 0) return QEL_ERROR_INVALID;
    QelLockGet(&session->lock);
    if (mode != RTCP_INTERVAL_FIXED && session->intervalRandom.state == 0) {
        // Sessions opened together differ in SSRC, address and start time,
        // so each draws its own intervals.
        const auto place = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(session) >> 4);
        QelRandomGeneratorConstruct(&session->intervalRandom,
                                    session->ssrc ^ place ^ static_cast<uint32_t>(QelTimestampGet()));
    }
    session->intervalMode = mode;
    session->sessionBandwidthBps = sessionBandwidthBps;
    const uint32_t running = session->reportTimerRunning;
    QelLockRelease(&session->lock);
    // Running reports change over at once: the timer starts again in the new mode.
    if (running != 0) {
        cancelReportTimer(session);
        startReportTimer(session);
    }
    return 0;
}
