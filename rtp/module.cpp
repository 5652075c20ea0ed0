// The process-wide RTP module: counted start and stop, the engines the starts
// gave their threads, the local address, the host's own addresses and the
// random generator behind every initial sequence number and SSRC.
#include "qelrtp_rtp.h"
#include "rtp/rtp_session.h"

RtpModuleState rtpModule;

namespace {

constexpr int32_t kEngineFds = 2048;
constexpr int32_t kEngineTimers = 0;

}  // namespace

bool rtpIsLocalAddress(uint32_t ip) { return QelHostAddressTableHolds(&rtpModule.localIpTable, ip); }

bool rtpIsLocalSource(const sockaddr *source) { return QelHostAddressTableHoldsSource(&rtpModule.localIpTable, source); }

QelSelectEngine *rtpModuleEngine() {
    std::lock_guard<std::mutex> hold(rtpModule.lock);
    const QelEngineStarts *latest = QelModuleEnginesLatest(&rtpModule.engines);
    return latest != nullptr ? latest->engine : nullptr;
}

extern "C" {

int32_t rtpInit(void) {
    std::lock_guard<std::mutex> hold(rtpModule.lock);
    int32_t status = QelCBaseInit();
    if (status != 0) return status;
    if (rtpModule.initCount == 0) {
        status = QelHostAddressTableFill(&rtpModule.localIpTable);
        if (status != 0) {
            QelCBaseEnd();
            return status;
        }
        const auto seed = static_cast<uint32_t>(QelTimestampGet() >> 8);
        QelRandomGeneratorConstruct(&rtpModule.randomGenerator, seed);
    }
    QelSelectEngine *engine = nullptr;
    status = QelSelectConstruct(&engine, kEngineFds, kEngineTimers);
    if (status == 0) {
        status = QelModuleEnginesAdd(&rtpModule.engines, engine, nullptr);
        if (status != 0) QelSelectDestruct(engine, kEngineTimers);
    }
    if (status != 0) {
        QelCBaseEnd();
        return status;
    }
    ++rtpModule.initCount;
    return 0;
}

int32_t rtpInitEx(uint32_t localAddress) {
    const int32_t status = rtpInit();
    // Only -1 keeps the previous address; any other result lets it through.
    if (status != RTP_ERROR) rtpModule.localAddress = localAddress;
    return status;
}

int32_t rtpSetLocalAddress(uint32_t localAddress) {
    rtpModule.localAddress = localAddress;
    return 0;
}

void rtpEnd(void) {
    std::lock_guard<std::mutex> hold(rtpModule.lock);
    --rtpModule.initCount;
    if (rtpModule.initCount == 0) rtpModule.randomGenerator = QelRandomGenerator{};
    // The use that a start on this thread made, or else the latest start's:
    // each engine is dropped exactly as often as starts made it.
    QelSelectDestruct(QelModuleEnginesTake(&rtpModule.engines), kEngineTimers);
    QelCBaseEnd();
}

}  // extern "C"
