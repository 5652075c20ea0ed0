/*
 * Runs one outgoing stream from the command's options until its last packet or a stop request. The
 * sender is opened first, because the session description and the announcement need the SSRC,
 * ports and payload type it settled on. After that a single loop sends what is due, prints reports
 * and waits in the transport until the next deadline. A final pair of reports goes out when the
 * loop ends, but not when a send throws.
 */
#include <algorithm>

#include <nlohmann/json.hpp>

#include "media_clock.h"
#include "run_commands.h"
#include "sdp.h"
#include "sender.h"
#include "transport.h"

namespace qeltool {

namespace {
constexpr int64_t kStatusPeriodNs = 1000000000;
constexpr int64_t kReportPeriodNs = 5000000000;
constexpr int32_t kLongestWaitMs = 20;

StreamDescription describeStream(const SendOptions &options, const Sender &sender) {
    StreamDescription stream;
    stream.destination = options.destination;
    stream.origin = options.local;
    stream.ssrc = sender.ssrc();
    stream.cname = options.cname;
    stream.payloadType = sender.payloadType();
    stream.encodingName = sender.codec().encodingName();
    stream.clockRate = Codec::kRtpClockRate;
    stream.packetMs = options.packetMs;
    if (!options.dtmf.empty()) stream.eventPayloadType = options.dtmfPayloadType;
    stream.ttl = options.ttl;
    stream.secure = options.srtp != nullptr;
    return stream;
}

// Says where the stream comes from and what it is, before the first packet.
void announce(const SendOptions &options, const Sender &sender, StatusOutput &output) {
    const Endpoint local = sender.local();
    output.event("send: from port " + std::to_string(sender.rtpPort()) + " (RTCP " +
                 std::to_string(sender.rtcpPort()) + ") on " + local.hostText() + ", SSRC " +
                 hexSsrc(sender.ssrc()) + ", to " + options.destination.text() + ": " + sender.codec().name() +
                 " as payload type " +
                 std::to_string(sender.payloadType()) + ", " + std::to_string(options.packetMs) + " ms per packet");
    output.object({{"type", "sending"},
                   {"rtpPort", sender.rtpPort()},
                   {"rtcpPort", sender.rtcpPort()},
                   {"local", local.text()},
                   {"ssrc", hexSsrc(sender.ssrc())},
                   {"destination", options.destination.text()},
                   {"codec", sender.codec().name()},
                   {"payloadType", sender.payloadType()},
                   {"ptimeMs", options.packetMs}});
}

}  // namespace

int runSend(const SendOptions &options) {
    // Declared before the sender so that it is destroyed after it: the sender's destructor still
    // has to send its BYE and close the session.
    Transport transport(options.local.ipv4Address());
    StatusOutput output(options.json);
    Sender sender(options, static_cast<uint16_t>(options.destination.port() + 1), output);
    if (options.destination.isMulticast()) sender.setMulticastTtl(options.ttl);
    if (!options.sdpPath.empty())
        writeSessionDescription(options.sdpPath, sessionDescription(describeStream(options, sender)));
    announce(options, sender, output);

    const int64_t start = monotonicNs();
    int64_t nextStatus = start + kStatusPeriodNs;
    int64_t nextPeriod = start + kReportPeriodNs;
    while (!stopRequested()) {
        const int64_t now = monotonicNs();
        if (!sender.sendDue(now)) break;
        if (sender.takeReportArrived() || now >= nextStatus) {
            output.status(sender.report(now));
            // Counted from now, so a status printed early for an arrived report also puts off the
            // timed one by a full second.
            nextStatus = now + kStatusPeriodNs;
        }
        if (now >= nextPeriod) {
            output.periodReport(sender.report(now));
            // Stepped from its own last value and not from now, so a late pass does not shift
            // later reports: they stay due 5, 10 and 15 s after the start.
            nextPeriod += kReportPeriodNs;
        }
        const int64_t wake = std::min({sender.nextPacketNs(), nextStatus, nextPeriod});
        // The clock is read again because sending and printing took time since now was taken. The
        // limit brings the loop back to stopRequested() even when the next deadline is far off.
        Transport::runOnce(waitMsUntil(wake, monotonicNs(), kLongestWaitMs));
    }
    const SessionReport last = sender.report(monotonicNs());
    output.status(last);
    output.periodReport(last);
    return 0;
}

}  // namespace qeltool
