/*
 * Builds the session description as text from a stream's settings, then writes it to a file in a
 * separate step. The lines are appended in the order SDP prescribes, so a new one has to go in at
 * its proper place. Telephone events add a second format to the media line and two attributes.
 */
#include "sdp.h"

#include <fstream>

#include "tool_error.h"

namespace qeltool {

namespace {
std::string addressType(const Endpoint &address) { return address.family() == AF_INET6 ? "IP6" : "IP4"; }
}  // namespace

std::string sessionDescription(const StreamDescription &stream) {
    // An unset or wildcard local address would tell a player nothing, so the destination stands
    // in.
    const Endpoint &origin = stream.origin.isSet() && !stream.origin.isAny() ? stream.origin : stream.destination;
    std::string connection = addressType(stream.destination) + " " + stream.destination.hostText();
    // Only an IPv4 group's connection line carries the time to live.
    if (stream.destination.isMulticast() && stream.destination.family() == AF_INET)
        connection += "/" + std::to_string(stream.ttl);
    // Payload type 0 with events on 101 gives "0 101"; each dynamic number listed needs its rtpmap
    // line below.
    std::string formats = std::to_string(stream.payloadType);
    if (stream.eventPayloadType) formats += " " + std::to_string(*stream.eventPayloadType);

    // SDP lines end in CRLF.
    std::string text;
    const auto line = [&text](const std::string &content) { text += content + "\r\n"; };
    line("v=0");
    line("o=- " + std::to_string(stream.ssrc) + " 0 IN " + addressType(origin) + " " + origin.hostText());
    line("s=qelrtp");
    line("c=IN " + connection);
    // Zero start and stop times leave the session unbounded.
    line("t=0 0");
    line("m=audio " + std::to_string(stream.destination.port()) + (stream.secure ? " RTP/SAVP " : " RTP/AVP ") +
         formats);
    line("a=rtpmap:" + std::to_string(stream.payloadType) + " " + stream.encodingName + "/" +
         std::to_string(stream.clockRate));
    if (stream.eventPayloadType) {
        line("a=rtpmap:" + std::to_string(*stream.eventPayloadType) + " telephone-event/" +
             std::to_string(stream.clockRate));
        // Events 0 to 15 are the digits, star, pound and A to D.
        line("a=fmtp:" + std::to_string(*stream.eventPayloadType) + " 0-15");
    }
    line("a=ptime:" + std::to_string(stream.packetMs));
    line("a=ssrc:" + std::to_string(stream.ssrc) + " cname:" + stream.cname);
    return text;
}

void writeSessionDescription(const std::string &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // Closing flushes what is buffered, so a failed open, write or flush all show in the one check
    // that follows.
    out.close();
    if (!out) throw ToolError(Failure::File, "cannot write '" + path + "'");
}

}  // namespace qeltool
