// The process-wide RTCP module: counted start and stop, the engines and timer
// queues the starts gave their threads, the local address and the host's own
// addresses.
#include "rtcp/rtcp_session.h"

RtcpModuleState rtcpModule;

namespace {

constexpr int32_t kModuleEngineFds = 2048;
constexpr int32_t kModuleEngineTimers = 1024;

// Undoes the engine construction and the core start of a failing rtcpInit.
int32_t abandonInit(QelSelectEngine *engine) {
    if (engine != nullptr) QelSelectDestruct(engine, kModuleEngineTimers);
    QelCBaseEnd();
    return RTCP_ERROR_INIT;
}

}  // namespace

QelSelectEngine *rtcpModuleEngine() {
    std::lock_guard<std::mutex> hold(rtcpModule.lock);
    const QelEngineStarts *latest = QelModuleEnginesLatest(&rtcpModule.engines);
    return latest != nullptr ? latest->engine : nullptr;
}

QelTimerQueue *rtcpModuleTimerQueue() {
    std::lock_guard<std::mutex> hold(rtcpModule.lock);
    const QelEngineStarts *latest = QelModuleEnginesLatest(&rtcpModule.engines);
    return latest != nullptr ? latest->queue : nullptr;
}

int32_t rtcpInit() {
    std::lock_guard<std::mutex> hold(rtcpModule.lock);
    const int32_t started = QelCBaseInit();
    if (started != 0) return started;

    QelSelectEngine *engine = nullptr;
    if (QelSelectConstruct(&engine, kModuleEngineFds, kModuleEngineTimers) != 0 || engine == nullptr) {
        return abandonInit(nullptr);
    }
    QelTimerQueue *queue = nullptr;
    if (QelSelectGetTimeoutInfo(engine, &queue) != 0) return abandonInit(engine);

    if (rtcpModule.initCount == 0) {
        rtcpModule.localAddress = 0;
        if (QelHostAddressTableFill(&rtcpModule.localIpTable) != 0) return abandonInit(engine);
    }
    if (QelModuleEnginesAdd(&rtcpModule.engines, engine, queue) != 0) return abandonInit(engine);
    ++rtcpModule.initCount;
    return 0;
}

int32_t rtcpInitEx(uint32_t localAddress) {
    const int32_t result = rtcpInit();
    if (result >= 0) rtcpModule.localAddress = localAddress;
    return result;
}

int32_t rtcpSetLocalAddress(uint32_t localAddress) {
    rtcpModule.localAddress = localAddress;
    return 0;
}

int32_t rtcpEnd() {
    std::lock_guard<std::mutex> hold(rtcpModule.lock);
    // The use that a start on this thread made, or else the latest start's:
    // each engine is dropped exactly as often as starts made it.
    const int32_t result = QelSelectDestruct(QelModuleEnginesTake(&rtcpModule.engines), kModuleEngineTimers);
    QelCBaseEnd();
    --rtcpModule.initCount;
    return result;
}

int32_t isLocalAddress(uint32_t ip) { return QelHostAddressTableHolds(&rtcpModule.localIpTable, ip) ? 1 : 0; }

bool rtcpIsLocalSource(const sockaddr *source) { return QelHostAddressTableHoldsSource(&rtcpModule.localIpTable, source); }
