// The RTCP session's side of sharing its RTP session's port: where the
// reports go meanwhile, the datagrams an RTP reader hands over, and the
// receive handler's runs on that reader's thread, which a replacement of the
// handler waits for as it waits for the engine's.
#include <chrono>
#include <thread>

#include "rtcp/rtcp_session.h"

namespace {

constexpr int kSpinRounds = 100;  // yields before the wait sleeps between looks

// The RTCP session whose receive handler this thread runs for a muxed
// datagram, so that the handler may replace itself without waiting for itself.
thread_local const RtcpSession *tMuxedHandlerOf = nullptr;

class MuxedHandlerRun {
public:
    explicit MuxedHandlerRun(const RtcpSession *session) : previous_(tMuxedHandlerOf) { tMuxedHandlerOf = session; }
    ~MuxedHandlerRun() { tMuxedHandlerOf = previous_; }
    MuxedHandlerRun(const MuxedHandlerRun &) = delete;
    MuxedHandlerRun &operator=(const MuxedHandlerRun &) = delete;

private:
    const RtcpSession *previous_;
};

uint32_t runsOf(RtcpSession *session, uint32_t parity) {
    QelLockGet(&session->lock);
    const uint32_t runs = session->muxedHandlerRuns[parity];
    QelLockRelease(&session->lock);
    return runs;
}

}  // namespace

void rtcpMuxRoute(RtcpSession *session, QelSocket *rtpSocket, const QelEndpoint &remote) {
    QelLockGet(&session->lock);
    session->muxSocket = rtpSocket;
    session->muxRemote = remote;
    QelLockRelease(&session->lock);
}

void rtcpMuxFollowRemote(RtcpSession *session, const QelEndpoint &remote) {
    QelLockGet(&session->lock);
    session->muxRemote = remote;
    QelLockRelease(&session->lock);
}

void rtcpReceiveMuxed(RtcpSession *session, QelSocket *rtpSocket, uint8_t *datagram, int32_t length,
                      const QelEndpoint &source) {
    // Our own reports come back from the RTP port while they share it.
    if (rtcpIsOwnDatagram(rtpSocket, &source.any)) return;
    uint32_t ssrc = 0;
    if (!rtcpTakeDatagram(session, datagram, length, source, &ssrc)) return;

    QelLockGet(&session->lock);
    noteCompoundReceived(session, length);
    const RtcpReceiveHandler handler = session->receiveHandler;
    void *const context = session->receiveContext;
    const uint32_t parity = session->handlerReplacements & 1u;
    if (handler != nullptr) ++session->muxedHandlerRuns[parity];
    QelLockRelease(&session->lock);
    if (handler == nullptr) return;
    {
        const MuxedHandlerRun run(session);
        handler(session, context, ssrc);
    }
    QelLockGet(&session->lock);
    --session->muxedHandlerRuns[parity];
    QelLockRelease(&session->lock);
}

uint32_t rtcpNoteHandlerReplaced(RtcpSession *session) { return session->handlerReplacements++ & 1u; }

void rtcpWaitForMuxedHandlerRuns(RtcpSession *session, uint32_t replaced) {
    if (tMuxedHandlerOf == session) return;
    for (int round = 0; runsOf(session, replaced) != 0; ++round) {
        if (round < kSpinRounds) {
            std::this_thread::yield();
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
}
