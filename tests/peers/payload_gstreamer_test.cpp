// GStreamer's depayloaders take streams of our packets: rtpdtmfdepay
// announces each of our telephone events with its number and volume,
// rtph261depay and rtph263depay (RFC 2190 layout) read our headers as we
// packed them, per packet, put the frames together and complain of nothing.
// Their per-packet reading comes from their debug log, which names the
// fields it parsed.
#include <gtest/gtest.h>

#include "payload_streams.h"

namespace {

using namespace peer;
using namespace payload_peer;

// Matched against gst-launch-1.0's standard output, where it prints a warning that an element
// posts on the bus.
constexpr const char *kNoComplaint = "WARNING: from element";

// Each test builds a pipeline here, hands it to runGstReceiver with a lambda that sends the
// packets, and then judges the output only after the child has exited.
class GstreamerPeer : public ::testing::Test {
  protected:
    void SetUp() override {
        PEER_REQUIRE_TOOL("gst-launch-1.0", "gstreamer1.0-tools gstreamer1.0-plugins-good");
        ASSERT_TRUE(dir_.valid());
        // The port is only picked here; the child's udpsrc binds it later, and runGstReceiver
        // takes the port being in use as part of the sign that it listens.
        port_ = freeUdpPort();
    }

    // The pipeline from a udpsrc on our port with `caps` through `depayloader`.
    std::vector<std::string> pipeline(const std::string &caps, const std::string &depayloader) const {
        // The output checks depend on these switches: -m prints bus messages, and silent=false
        // with -v prints fakesink's last-message for each buffer. The caps stay one argument, so
        // they need no shell quoting.
        return {"-e", "-m", "udpsrc", "address=127.0.0.1", "port=" + std::to_string(port_), "caps=" + caps, "!",
                depayloader, "!", "fakesink", "silent=false", "-v"};
    }

    // A receiver that never listened also prints no complaint, so `listened` is checked along with
    // the absence of warnings.
    void expectNoComplaint(const GstRun &run, const std::string &category) {
        EXPECT_TRUE(run.listened) << "gst-launch-1.0 never listened on port " << port_ << ":\n" << run.out << run.err;
        EXPECT_EQ(run.out.find(kNoComplaint), std::string::npos) << run.out;
        EXPECT_EQ(run.out.find("ERROR"), std::string::npos) << run.out;
        // The level and category must be separated by spaces alone, so a test that turns on
        // GST_DEBUG also turns colour off; escape codes between them would hide a warning.
        EXPECT_TRUE(matches(run.err, "(WARN|ERROR) +" + category + " [^\n]*").empty())
            << "the depayloader complained:\n" << run.err;
    }

    // Counts buffers reaching the sink. Its last-message starts with "chain" for a buffer but not
    // for an event, so caps and segment events don't add to the count.
    static size_t framesOut(const GstRun &run) {
        return matches(run.out, "fakesink0: last-message = chain").size();
    }

    TempDir dir_;
    uint16_t port_ = 0;
};

TEST_F(GstreamerPeer, DtmfDepayloaderAnnouncesEachOfOurEventsWithItsVolume) {
    const auto stream = dtmfStream();
    const GstRun run = runGstReceiver(
        dir_, port_,
        pipeline("application/x-rtp,media=audio,clock-rate=8000,encoding-name=TELEPHONE-EVENT,payload=96",
                 "rtpdtmfdepay"),
        {}, [&] {
            RtpSender sender(port_);
            // A failed ASSERT in this lambda leaves only the lambda; runGstReceiver still drains
            // and stops the child, and the checks below still run.
            ASSERT_TRUE(sender.ready());
            for (const auto &packet : stream) {
                ASSERT_EQ(sendPacked(sender, rtpDtmfEventPack, packet, 96), 0);
                // Paced like a live sender, so the tones are played out in turn.
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
    expectNoComplaint(run, "rtpdtmfdepay");
    const auto events = matches(run.out, "dtmf-event, number=\\(int\\)(\\d+), volume=\\(int\\)(\\d+)");
    // Compared with the number of digits, not of packets, since several packets may carry one
    // event. It is fatal because the loop indexes dtmfDigits() by k.
    ASSERT_EQ(events.size(), dtmfDigits().size()) << run.out;
    for (size_t k = 0; k < events.size(); ++k) {
        EXPECT_EQ(events[k][0], std::to_string(dtmfDigits()[k].event)) << "event " << k;
        EXPECT_EQ(events[k][1], std::to_string(dtmfDigits()[k].volume)) << "event " << k;
    }
}

TEST_F(GstreamerPeer, H261DepayloaderReadsOurHeadersAndBuildsTheFrames) {
    const auto stream = h261Stream();
    const GstRun run = runGstReceiver(
        dir_, port_,
        pipeline("application/x-rtp,media=video,clock-rate=90000,encoding-name=H261,payload=31", "rtph261depay"),
        {"GST_DEBUG=rtph261depay:5", "GST_DEBUG_NO_COLOR=1"}, [&] {
            RtpSender sender(port_);
            ASSERT_TRUE(sender.ready());
            for (const auto &packet : stream) ASSERT_EQ(sendPacked(sender, rtpH261Pack, packet), 0);
        });
    expectNoComplaint(run, "rtph261depay");
    // This line appears only at debug level 5, which the environment above sets.
    const auto parsed =
        matches(run.err, "payload_len: (\\d+), header_len: (\\d+), sbit: (\\d+), ebit: (\\d+), marker (\\d+)");
    ASSERT_EQ(parsed.size(), stream.size()) << run.err;
    for (size_t k = 0; k < parsed.size(); ++k) {
        SCOPED_TRACE("packet " + std::to_string(k));
        // payload_len includes the 4-byte H.261 header: 100 bytes of media are logged as 104.
        EXPECT_EQ(parsed[k][0], std::to_string(4 + stream[k].media.size()));
        EXPECT_EQ(parsed[k][1], "4");
        EXPECT_EQ(parsed[k][2], std::to_string(stream[k].header.sbit));
        EXPECT_EQ(parsed[k][3], std::to_string(stream[k].header.ebit));
        EXPECT_EQ(parsed[k][4], std::to_string(stream[k].marker));
    }
    // The depayloader joins packets up to a marker into one buffer, so the sink sees frames, not
    // packets.
    EXPECT_EQ(framesOut(run), 2u) << run.out;
}

TEST_F(GstreamerPeer, H263DepayloaderReadsOurRfc2190HeadersInEveryMode) {
    const auto stream = h263aStream();
    const GstRun run = runGstReceiver(
        dir_, port_,
        pipeline("application/x-rtp,media=video,clock-rate=90000,encoding-name=H263,payload=34", "rtph263depay"),
        {"GST_DEBUG=rtph263depay:6", "GST_DEBUG_NO_COLOR=1"}, [&] {
            RtpSender sender(port_);
            ASSERT_TRUE(sender.ready());
            for (const auto &packet : stream) ASSERT_EQ(sendPacked(sender, rtpH263aPack, packet), 0);
        });
    expectNoComplaint(run, "rtph263depay");
    const auto flags = matches(run.err, "F/P/M/I : (\\d)/(\\d)/(\\d)/(\\d)");
    const auto bits = matches(run.err, "SBIT : (\\d+) , EBIT : (\\d+)");
    const auto lengths = matches(run.err, "payload_len : (\\d+), header_len : (\\d+)");
    // The three patterns are scanned separately; one match per packet in each keeps index k on the
    // same packet.
    ASSERT_EQ(flags.size(), stream.size()) << run.err;
    ASSERT_EQ(bits.size(), stream.size()) << run.err;
    ASSERT_EQ(lengths.size(), stream.size()) << run.err;
    for (size_t k = 0; k < stream.size(); ++k) {
        const RtpH263aHeader &sent = stream[k].header;
        SCOPED_TRACE("packet " + std::to_string(k) + ", f " + std::to_string(sent.f) + " p " + std::to_string(sent.p));
        // Modes A, B and C: f=0 gives 4 bytes whatever p is, f=1 with p=0 gives 8, and both set
        // give 12. In the last case 100 bytes of media are logged as length 112, header 12.
        const size_t headerBytes = sent.f == 0 ? 4 : sent.p == 0 ? 8 : 12;
        // M is the RTP marker, not a bit of the H.263 header, so it comes from the packet and sits
        // third.
        EXPECT_EQ(flags[k], (std::vector<std::string>{std::to_string(sent.f), std::to_string(sent.p),
                                                      std::to_string(stream[k].marker), std::to_string(sent.i)}));
        EXPECT_EQ(bits[k], (std::vector<std::string>{std::to_string(sent.sbit), std::to_string(sent.ebit)}));
        EXPECT_EQ(lengths[k], (std::vector<std::string>{std::to_string(headerBytes + stream[k].media.size()),
                                                        std::to_string(headerBytes)}));
    }
    EXPECT_EQ(framesOut(run), 2u) << run.out;
}

}  // namespace
