// The tool's DTMF on the wire, as tshark decodes it: each digit a start
// packet with the marker, continuations that grow by a frame, and three end
// packets, all with the event's first timestamp, in slots the audio gives up.
#include "tool_process.h"

namespace tooltest {
namespace {

struct EventPacket {
    int payloadType;
    int marker;
    uint32_t timestamp;
    int event;
    int end;
    int duration;
};

std::vector<EventPacket> decode(const fs::path &pcap, uint16_t port, const ScratchDir &dir) {
    const Outcome decoded =
        run({"tshark", "-r", pcap.string(), "-d", "udp.port==" + std::to_string(port) + ",rtp", "-T", "fields", "-E",
             "separator=,", "-e", "rtp.p_type", "-e", "rtp.marker", "-e", "rtp.timestamp", "-e", "rtpevent.event_id",
             "-e", "rtpevent.end_of_event", "-e", "rtpevent.duration", "rtp"},
            dir.path(), "decode", 30);
    std::vector<EventPacket> packets;
    for (const std::string &line : lines(decoded.out)) {
        EventPacket packet{-1, -1, 0, -1, -1, -1};
        std::sscanf(line.c_str(), "%d,%d,%u,%d,%d,%d", &packet.payloadType, &packet.marker, &packet.timestamp,
                    &packet.event, &packet.end, &packet.duration);
        packets.push_back(packet);
    }
    return packets;
}

TEST(DtmfOnTheWire, EachDigitIsStartContinuationsAndThreeEnds) {
    QELRTP_REQUIRE_TOOL();
    if (std::system("command -v tshark > /dev/null 2>&1") != 0) GTEST_SKIP() << "tshark is not installed";
    ScratchDir dir;
    const uint16_t port = freePorts(2);
    const fs::path pcap = dir / "dtmf.pcap";
    Process capture({"tshark", "-q", "-i", "lo", "-f", "udp dst port " + std::to_string(port), "-a", "duration:15",
                     "-w", pcap.string()},
                    dir.path(), "capture", 20);
    ASSERT_TRUE(capture.waitForError("Capturing on", std::chrono::seconds(10))) << "tshark did not start";
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the filter is attached a moment later

    const Outcome sent = run({QELRTP_TOOL, "send", "127.0.0.1:" + std::to_string(port), "--bind", "127.0.0.1",
                              "--duration", "1", "--dtmf", "5#", "--dtmf-pt", "101"},
                             dir.path(), "send", 15);
    ASSERT_EQ(sent.status, 0) << describe(sent);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    capture.interrupt();
    capture.wait();

    const std::vector<EventPacket> packets = decode(pcap, port, dir);
    ASSERT_EQ(packets.size(), 50u) << "one packet per 20 ms slot of the second sent";
    std::vector<EventPacket> events;
    for (const EventPacket &packet : packets)
        if (packet.payloadType == 101) events.push_back(packet);
    ASSERT_EQ(events.size(), 16u);

    const int expectedEvents[] = {5, 11};  // '5' and '#'
    const int durations[] = {160, 320, 480, 640, 800, 800, 800, 800};
    for (size_t digit = 0; digit < 2; digit++) {
        for (size_t i = 0; i < 8; i++) {
            const EventPacket &packet = events[digit * 8 + i];
            SCOPED_TRACE("digit " + std::to_string(digit) + " packet " + std::to_string(i));
            EXPECT_EQ(packet.event, expectedEvents[digit]);
            EXPECT_EQ(packet.marker, i == 0 ? 1 : 0);
            EXPECT_EQ(packet.end, i >= 5 ? 1 : 0);
            EXPECT_EQ(packet.duration, durations[i]);
            EXPECT_EQ(packet.timestamp, events[digit * 8].timestamp);
        }
    }
    // The audio's timestamps go on through the events: the second digit
    // starts 13 slots of 160 after the first (8 event slots, 5 of audio).
    EXPECT_EQ(events[8].timestamp - events[0].timestamp, 13u * 160u);
    EXPECT_EQ(packets.back().timestamp - packets.front().timestamp, 49u * 160u);
}

}  // namespace
}  // namespace tooltest
