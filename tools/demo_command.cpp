/*
 * Runs a sender and a receiver against each other over loopback, prints their status as it goes
 * and ends with the digits that arrived. The order of construction matters: the receiver comes
 * first because its ports go into the sender, and setPeer closes the circle once the sender's RTCP
 * port exists. The loop then sends what is due, prints, and lets the transport run until the next
 * deadline.
 */
#include <algorithm>

#include "media_clock.h"
#include "receiver.h"
#include "run_commands.h"
#include "sender.h"
#include "transport.h"

#include <iostream>

namespace qeltool {

namespace {
constexpr uint32_t kLoopback = 0x7F000001;
constexpr int64_t kStatusPeriodNs = 1000000000;
constexpr int32_t kLongestWaitMs = 10;
}  // namespace

int runDemo(const DemoOptions &options) {
    // Both ends on the main thread and its engine: the sender's reports and
    // the receiver's, the RTP between them, all served by one loop.
    Transport transport(kLoopback);
    StatusOutput output(false);

    // Each direction under a key of its own, made here and never shown.
    std::shared_ptr<const SrtpSetup> senderKeys;
    if (options.srtp) senderKeys = SrtpSetup::random(*srtpSuiteNamed(kDefaultSrtpSuite));

    RecvOptions recvOptions;
    // Port 0 lets the system choose, so the real ports are asked of the receiver and the sender
    // after they are made.
    recvOptions.local = Endpoint::ipv4(kLoopback, 0);
    // Has to happen before senderKeys is moved into the sender's options, which leaves it null.
    if (senderKeys) recvOptions.srtp = senderKeys->reversed();
    recvOptions.cname = "receiver@127.0.0.1";
    Receiver receiver(recvOptions, output, "recv");

    SendOptions sendOptions;
    sendOptions.destination = Endpoint::ipv4(kLoopback, receiver.rtpPort());
    sendOptions.local = Endpoint::ipv4(kLoopback, 0);
    sendOptions.cname = "sender@127.0.0.1";
    sendOptions.durationSeconds = options.durationSeconds;
    sendOptions.dtmf = "123";
    sendOptions.srtp = std::move(senderKeys);
    Sender sender(sendOptions, receiver.rtcpPort(), output, "send");
    receiver.setPeer(Endpoint::ipv4(kLoopback, sender.rtcpPort()));

    std::cout << "demo: a 440 Hz tone in G.711 u-law from 127.0.0.1:" << sender.rtpPort() << " to 127.0.0.1:"
              << receiver.rtpPort() << ", DTMF 123, RTCP reports every 5 s between ports " << sender.rtcpPort()
              << " and " << receiver.rtcpPort() << (options.srtp ? ", protected by SRTP and SRTCP (" +
                                                           std::string(kDefaultSrtpSuite) + ", random keys)"
                                                     : std::string())
              << "; " << options.durationSeconds << " s\n";

    int64_t nextStatus = monotonicNs() + kStatusPeriodNs;
    bool sending = true;
    while (sending && !stopRequested()) {
        const int64_t now = monotonicNs();
        // When this turns false the rest of the pass still runs, so the transport gets one more
        // turn before the final counts.
        sending = sender.sendDue(now);
        // A single | so that both calls run; || would skip the receiver whenever the sender had a
        // report.
        const bool arrived = sender.takeReportArrived() | receiver.takeReportArrived();
        if (arrived || now >= nextStatus) {
            output.event(StatusOutput::statusLine(sender.report(now)));
            output.event(StatusOutput::statusLine(receiver.report(now)));
            // Counted from this print, so a report at 1.4 s moves the next status to 2.4 s.
            nextStatus = now + kStatusPeriodNs;
        }
        const int64_t wake = std::min(sender.nextPacketNs(), nextStatus);
        // The clock is read again because sending and printing have taken time since now.
        Transport::runOnce(waitMsUntil(wake, monotonicNs(), kLongestWaitMs));
    }
    const int64_t end = monotonicNs();
    output.event(StatusOutput::statusLine(sender.report(end)));
    output.event(StatusOutput::statusLine(receiver.report(end)));
    std::cout << "demo: done; digits received: " << (receiver.digitsReceived().empty() ? "none" : receiver.digitsReceived())
              << "\n";
    return 0;
}

}  // namespace qeltool
