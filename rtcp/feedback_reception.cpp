// Handing received feedback and APP packets to the host's feedback handler,
// one call per packet, the calls of one session taking turns.
#include <mutex>

#include "rtcp/rtcp_session.h"
#include "wire/header_words.h"

int32_t rtcpSetFeedbackHandler(RtcpSessionHandle session, RtcpFeedbackHandler handler, void *context) {
    // Taking the turn waits for a handler running on another thread; the
    // turn is recursive, so a handler replacing itself does not wait.
    std::lock_guard<std::recursive_mutex> turn(feedbackTurn(session));
    session->feedbackHandler = handler;
    session->feedbackContext = context;
    return 0;
}

void deliverFeedback(RtcpSession *session, const uint8_t *compound, int32_t length) {
    std::lock_guard<std::recursive_mutex> turn(feedbackTurn(session));
    // The compound walk has checked every length up to `length`.
    for (int32_t offset = 0; offset + 4 <= length;) {
        const uint32_t header = loadWord(compound, offset / 4);
        const auto packetType = static_cast<uint8_t>(getBitField(header, 16, 8));
        const auto format = static_cast<uint8_t>(getBitField(header, 24, 5));
        const int32_t bodyLength = 4 * static_cast<int32_t>(getBitField(header, 0, 16));
        const uint8_t *body = compound + offset + 4;
        offset += 4 + bodyLength;
        // Read again for each packet: a handler that replaces itself hands
        // the rest of the compound to the new pair.
        const RtcpFeedbackHandler handler = session->feedbackHandler;
        if (handler == nullptr) return;
        if (!isFeedbackOrApplication(packetType)) continue;
        RtcpFeedback feedback{};
        if (!readFeedback(body, bodyLength, packetType, format, session->nackExpanded, kNackExpansionCapacity,
                          &feedback))
            continue;
        handler(session, session->feedbackContext, &feedback);
    }
}
