// The process-wide RTCP module: counted start and stop, the module's own
// select engine and timer queue, the local address and the host's own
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

int32_t rtcpInit() {
    const int32_t started = QelCBaseInit();
    if (started != 0) return started;

    QelSelectEngine *engine = nullptr;
    if (QelSelectConstruct(&engine, kModuleEngineFds, kModuleEngineTimers) != 0 || engine == nullptr) {
        return abandonInit(nullptr);
    }
    rtcpModule.selectEngine = engine;

    QelTimerQueue *queue = nullptr;
    if (QelSelectGetTimeoutInfo(engine, &queue) != 0) return abandonInit(engine);
    rtcpModule.timerQueue = queue;

    if (rtcpModule.initCount == 0) {
        rtcpModule.localAddress = 0;
        if (QelHostAddressTableFill(&rtcpModule.localIpTable) != 0) return abandonInit(engine);
    }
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
    const int32_t result = QelSelectDestruct(rtcpModule.selectEngine, kModuleEngineTimers);
    QelCBaseEnd();
    --rtcpModule.initCount;
    return result;
}

int32_t isLocalAddress(uint32_t ip) { return QelHostAddressTableHolds(&rtcpModule.localIpTable, ip) ? 1 : 0; }
