// The SDP description (RFC 4566) of what `send` streams, for a player such
// as ffplay or GStreamer's sdpdemux to receive it with.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "options.h"

namespace qeltool {

struct StreamDescription {
    Endpoint destination;  // where the RTP goes; RTCP one port above
    Endpoint origin;       // the sender's local address; the destination's when bound to any
    uint32_t ssrc = 0;
    std::string cname;
    uint8_t payloadType = 0;
    const char *encodingName = "";  // as registered for RTP, such as "PCMU"
    uint32_t clockRate = 0;
    uint32_t packetMs = 0;
    std::optional<uint8_t> eventPayloadType;  // telephone events in the same stream
    uint8_t ttl = 1;                          // written for a group destination
    bool secure = false;                      // SRTP: RTP/SAVP, its key left to the signalling
};

std::string sessionDescription(const StreamDescription &stream);

// Writes the text to path at once. Throws ToolError.
void writeSessionDescription(const std::string &path, const std::string &text);

}  // namespace qeltool
