// Event handlers: while one is installed the session's socket is
// non-blocking and registered with a select engine, whose thread calls the
// handler when the socket is readable.
#include <cstddef>

#include "qelrtp_rtp.h"
#include "rtp/rtp_session.h"

namespace {

// Replaces the handler and its context as one pair (see RtpHandlerSlot).
// A reader that acquires either new value also sees the odd version, so it
// retries; one that acquires the final even version sees both new values.
void storeHandler(RtpSession *session, RtpEventHandler handler, void *context) {
    RtpHandlerSlot &slot = session->event;
    const uint32_t version = slot.version.load(std::memory_order_relaxed);
    slot.version.store(version + 1, std::memory_order_relaxed);
    slot.handler.store(handler, std::memory_order_release);
    slot.context.store(context, std::memory_order_release);
    slot.version.store(version + 2, std::memory_order_release);
}

void loadHandler(const RtpSession *session, RtpEventHandler *handler, void **context) {
    const RtpHandlerSlot &slot = session->event;
    for (;;) {
        const uint32_t before = slot.version.load(std::memory_order_acquire);
        *handler = slot.handler.load(std::memory_order_acquire);
        *context = slot.context.load(std::memory_order_acquire);
        if ((before & 1u) == 0 && slot.version.load(std::memory_order_relaxed) == before) return;
    }
}

RtpSession *sessionOfFd(QelFd *fd) {
    return reinterpret_cast<RtpSession *>(reinterpret_cast<char *>(fd) - offsetof(RtpSession, fd));
}

}  // namespace

void rtpReadableCallback(QelFd *fd) {
    RtpSession *session = sessionOfFd(fd);
    RtpEventHandler handler = nullptr;
    void *context = nullptr;
    loadHandler(session, &handler, &context);
    if (handler != nullptr) handler(session, context);
}

extern "C" {

void rtpSetEventHandler(RtpSessionHandle session, RtpEventHandler handler, void *context) {
    if (session == nullptr) return;
    const bool installedBefore = session->event.handler.load(std::memory_order_relaxed) != nullptr;
    const bool installedNow = handler != nullptr;
    storeHandler(session, handler, context);

    if (!installedBefore && installedNow) {
        QelSelectEngine *engine = nullptr;
        if (QelSelectGetThreadEngine(&engine) != 0 || engine == nullptr) engine = rtpModuleEngine();
        session->selectEngine = engine;
        QelSocketSetBlocking(&session->socket, 0);
        QelFdConstruct(&session->fd, &session->socket);
        QelSelectAdd(engine, &session->fd, kQelSelectRead, rtpReadableCallback);
    } else if (installedBefore && !installedNow) {
        // Once removed, the callback is not running and never runs again.
        QelSelectRemove(session->selectEngine, &session->fd);
        QelFdDestruct(&session->fd);
        QelSocketSetBlocking(&session->socket, 1);
    } else if (installedBefore) {
        // Replacing keeps the registration. A callback that may have loaded
        // the old pair is waited for; every later one loads the new pair, so
        // the caller may free the old context once this returns.
        QelSelectWaitForCallback(session->selectEngine, &session->fd);
    }
}

}  // extern "C"
