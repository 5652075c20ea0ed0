#include "sdp.h"

#include <fstream>

#include "tool_error.h"

namespace qeltool {

std::string sessionDescription(const StreamDescription &stream) {
    const std::string origin = addressText(stream.originAddress != 0 ? stream.originAddress : stream.destination.ip);
    std::string connection = addressText(stream.destination.ip);
    if (isMulticast(stream.destination.ip)) connection += "/" + std::to_string(stream.ttl);
    std::string formats = std::to_string(stream.payloadType);
    if (stream.eventPayloadType) formats += " " + std::to_string(*stream.eventPayloadType);

    // SDP lines end in CRLF.
    std::string text;
    const auto line = [&text](const std::string &content) { text += content + "\r\n"; };
    line("v=0");
    line("o=- " + std::to_string(stream.ssrc) + " 0 IN IP4 " + origin);
    line("s=qelrtp");
    line("c=IN IP4 " + connection);
    line("t=0 0");
    line("m=audio " + std::to_string(stream.destination.port) + (stream.secure ? " RTP/SAVP " : " RTP/AVP ") +
         formats);
    line("a=rtpmap:" + std::to_string(stream.payloadType) + " " + stream.encodingName + "/" +
         std::to_string(stream.clockRate));
    if (stream.eventPayloadType) {
        line("a=rtpmap:" + std::to_string(*stream.eventPayloadType) + " telephone-event/" +
             std::to_string(stream.clockRate));
        line("a=fmtp:" + std::to_string(*stream.eventPayloadType) + " 0-15");
    }
    line("a=ptime:" + std::to_string(stream.packetMs));
    line("a=ssrc:" + std::to_string(stream.ssrc) + " cname:" + stream.cname);
    return text;
}

void writeSessionDescription(const std::string &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) throw ToolError(Failure::File, "cannot write '" + path + "'");
}

}  // namespace qeltool
