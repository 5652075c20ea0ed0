// Our NACK, PLI and FIR, sent by rtcpSendNack, rtcpSendPli and rtcpSendFir
// on 127.0.0.1, behind an RR and SDES and in reduced size, captured and
// decoded by tshark: every field as we meant it, nothing malformed, no
// expert note of error level. The decode, by hand:
//   tshark -r capture.pcap -d udp.port==PORT,rtcp -T fields -E occurrence=a -E aggregator=';'
//     -e rtcp.pt -e rtcp.rtpfb.fmt -e rtcp.psfb.fmt -e rtcp.senderssrc -e rtcp.mediassrc
//     -e rtcp.rtpfb.nack_pid -e rtcp.rtpfb.nack_blp -e rtcp.psfb.fir.fci.ssrc -e rtcp.psfb.fir.fci.csn
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "peer_process.h"
#include "qelrtp.h"

namespace {

using namespace peer;

using Values = std::vector<std::string>;
using Frame = std::map<std::string, Values>;

constexpr uint32_t kOwnSsrc = 0x11223344;
constexpr uint32_t kMedia = 0x55667788;

const std::vector<std::string> kFields = {
    "rtcp.pt",          "rtcp.length",           "rtcp.rtpfb.fmt",         "rtcp.psfb.fmt",
    "rtcp.senderssrc",  "rtcp.mediassrc",        "rtcp.rtpfb.nack_pid",    "rtcp.rtpfb.nack_blp",
    "rtcp.psfb.fir.fci.ssrc", "rtcp.psfb.fir.fci.csn", "rtcp.sdes.text", "rtcp.length_check",
};

std::string hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", value);
    return text;
}

std::vector<Frame> decode(TsharkCapture &capture) { return capture.fieldsOfFrames(kFields); }

TEST(FeedbackDecodedByTshark, NackPliAndFirDecodeFieldByFieldInBothForms) {
    PEER_REQUIRE_TOOL("tshark", "tshark");
    ASSERT_EQ(rtcpInit(), 0);
    TempDir dir;
    ASSERT_TRUE(dir.valid());
    UdpSink sink;
    RtcpSessionHandle session = rtcpOpen(kOwnSsrc, 0, "video@127.0.0.1");
    ASSERT_NE(session, nullptr);
    // The media source has an entry, so its FIRs count 0, 1, ...
    ASSERT_EQ(rtcpRTPPacketRecv(session, kMedia, 0, 0, 1), 0);

    TsharkCapture capture(dir, sink.port(), 6, "rtcp");
    ASSERT_TRUE(capture.ready()) << capture.errors();
    rtcpSetRemoteAddress(session, kLoopback, sink.port());
    // Across the wrap, out of order, a duplicate, and one beyond the first entry's mask.
    const uint16_t lost[] = {2, 65534, 65535, 0, 2, 40};
    for (const int32_t reduced : {0, 1}) {
        ASSERT_EQ(rtcpSetReducedSize(session, reduced), 0);
        ASSERT_EQ(rtcpSendNack(session, kMedia, lost, 6), 0);
        ASSERT_EQ(rtcpSendPli(session, kMedia), 0);
        ASSERT_EQ(rtcpSendFir(session, kMedia), 0);
    }
    ASSERT_TRUE(capture.finish()) << capture.errors();
    rtcpClose(session);
    rtcpEnd();

    const std::vector<Frame> frames = decode(capture);
    ASSERT_EQ(frames.size(), 6u);
    for (size_t i = 0; i < 6; ++i) {
        SCOPED_TRACE("frame " + std::to_string(i + 1));
        const Frame &frame = frames[i];
        const bool reduced = i >= 3;
        const Values prefixTypes = reduced ? Values{} : Values{"201", "202"};
        const Values prefixLengths = reduced ? Values{} : Values{"1", "6"};
        const auto withPrefix = [&](Values tail, const Values &prefix) {
            tail.insert(tail.begin(), prefix.begin(), prefix.end());
            return tail;
        };
        EXPECT_EQ(frame.at("rtcp.sdes.text"), reduced ? Values{} : Values{"video@127.0.0.1"});
        EXPECT_EQ(frame.at("rtcp.length_check"), Values{"1"});
        const Values senders = reduced ? Values{hex(kOwnSsrc)} : Values{hex(kOwnSsrc), hex(kOwnSsrc)};
        EXPECT_EQ(frame.at("rtcp.senderssrc"), senders);
        switch (i % 3) {
            case 0:  // NACK: 65534 with 65535, 0 and 2; then 40 alone
                EXPECT_EQ(frame.at("rtcp.pt"), withPrefix({"205"}, prefixTypes));
                EXPECT_EQ(frame.at("rtcp.length"), withPrefix({"4"}, prefixLengths));
                EXPECT_EQ(frame.at("rtcp.rtpfb.fmt"), Values{"1"});
                EXPECT_EQ(frame.at("rtcp.mediassrc"), Values{hex(kMedia)});
                // tshark lists, after each PID, the packets its BLP names as
                // PID + i + 1, counted on past 65535: 65536 is 0, 65538 is 2.
                EXPECT_EQ(frame.at("rtcp.rtpfb.nack_pid"), (Values{"65534", "65535", "65536", "65538", "40"}));
                EXPECT_EQ(frame.at("rtcp.rtpfb.nack_blp"), (Values{"0x000b", "0x0000"}));
                break;
            case 1:  // PLI
                EXPECT_EQ(frame.at("rtcp.pt"), withPrefix({"206"}, prefixTypes));
                EXPECT_EQ(frame.at("rtcp.length"), withPrefix({"2"}, prefixLengths));
                EXPECT_EQ(frame.at("rtcp.psfb.fmt"), Values{"1"});
                EXPECT_EQ(frame.at("rtcp.mediassrc"), Values{hex(kMedia)});
                break;
            case 2:  // FIR: media SSRC 0, the target and its number in the FCI
                EXPECT_EQ(frame.at("rtcp.pt"), withPrefix({"206"}, prefixTypes));
                EXPECT_EQ(frame.at("rtcp.length"), withPrefix({"4"}, prefixLengths));
                EXPECT_EQ(frame.at("rtcp.psfb.fmt"), Values{"4"});
                EXPECT_EQ(frame.at("rtcp.mediassrc"), Values{hex(0)});
                EXPECT_EQ(frame.at("rtcp.psfb.fir.fci.ssrc"), Values{hex(kMedia)});
                EXPECT_EQ(frame.at("rtcp.psfb.fir.fci.csn"), Values{reduced ? "1" : "0"});
                break;
        }
    }

    int status = -1;
    const std::string experts =
        capture.read({"-T", "fields", "-e", "frame.number", "-e", "_ws.expert.severity", "-e", "_ws.expert.message",
                      "_ws.malformed || _ws.expert.severity >= 8388608"},
                     &status);
    EXPECT_EQ(status, 0) << experts;
    EXPECT_EQ(experts, "") << "tshark flagged our feedback";
}

}  // namespace
