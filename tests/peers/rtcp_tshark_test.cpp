// Our compound reports, sent by the report timer's callback on 127.0.0.1,
// captured and decoded by tshark: no malformed packet, no error-level expert
// note, and every field it prints is the one we meant.
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "peer_process.h"
#include "qelrtp.h"
#include "rtcp/rtcp_session.h"

namespace {

using namespace peer;

// One decoded frame: field name to its values in packet order.
using Frame = std::map<std::string, std::vector<std::string>>;

// Three sessions are fed hand-made RTP and RTCP events, then their report timer callbacks are
// fired by hand, so each reception count, loss and timestamp in the resulting packets is known in
// advance. The capture has to be running before the first callback, and it is finished before
// anything is decoded. Decoded frames are then compared by index, so the order of the four
// callbacks fixes which expectations apply to which frame. A last pass over the same capture looks
// for malformed packets and error notes.
const std::vector<std::string> kFields = {
    "rtcp.pt",           "rtcp.rc",           "rtcp.length",        "rtcp.senderssrc",
    "rtcp.sender.packetcount", "rtcp.sender.octetcount", "rtcp.timestamp.ntp.msw", "rtcp.timestamp.ntp.lsw",
    "rtcp.timestamp.rtp", "rtcp.ssrc.identifier", "rtcp.ssrc.fraction", "rtcp.ssrc.cum_nr",
    "rtcp.ssrc.ext_high", "rtcp.ssrc.jitter",  "rtcp.ssrc.lsr",      "rtcp.ssrc.dlsr",
    "rtcp.sdes.text",    "rtcp.length_check",
};

std::vector<Frame> decode(TsharkCapture &capture) { return capture.fieldsOfFrames(kFields); }

using Values = std::vector<std::string>;

// Zero-padded lowercase, because the comparison with tshark's output is textual: 0x0BADCAFE
// becomes "0x0badcafe". The ten characters and the terminator fit the buffer.
std::string hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", value);
    return text;
}

class RtcpDecodedByTshark : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(rtcpInit(), 0);
        ASSERT_TRUE(dir.valid());
    }
    // Sessions are closed before the library is shut down. Only handles that opened successfully
    // are in the list.
    void TearDown() override {
        for (RtcpSessionHandle session : sessions) rtcpClose(session);
        rtcpEnd();
    }
    // Uses EXPECT because an ASSERT cannot return from a function that yields a value; callers
    // check the handle themselves.
    RtcpSessionHandle open(uint32_t ssrc, const char *cname) {
        RtcpSessionHandle session = rtcpOpen(ssrc, 0, cname);
        EXPECT_NE(session, nullptr);
        if (session != nullptr) sessions.push_back(session);
        return session;
    }
    TempDir dir;
    std::vector<RtcpSessionHandle> sessions;
};

TEST_F(RtcpDecodedByTshark, SrRrSdesAndByeDecodeCleanlyWithOurFields) {
    PEER_REQUIRE_TOOL("tshark", "tshark");
    const uint16_t port = freeUdpPort();

    // The sender: two sources heard, one with a loss, a late packet and an SR.
    RtcpSessionHandle alice = open(0x11223344, "alice@127.0.0.1");
    // The receiver: a source with two duplicates (cumulative loss -2) and a collision.
    RtcpSessionHandle bob = open(0x0BADCAFE, "bob@127.0.0.1");
    ASSERT_TRUE(alice != nullptr && bob != nullptr);

    for (uint16_t seq = 1; seq <= 3; ++seq) ASSERT_EQ(rtcpRTPPacketRecv(alice, 0x55667788, 160u * seq, 160u * seq, seq), 0);
    // Number 4 is skipped, so 5 are expected and 4 received. The two clock values, equal until
    // now, differ by 160 here, which moves the jitter estimate from 0 to 160 / 16 = 10.
    ASSERT_EQ(rtcpRTPPacketRecv(alice, 0x55667788, 800 - 160, 800, 5), 0);
    ASSERT_EQ(rtcpRTPPacketRecv(alice, 0x55667789, 0, 0, 1), 0);
    // A sender report without blocks: length field 6 means 7 words, the 28 bytes here. Its NTP
    // time is 0xE4F92AC5 seconds and fraction 0x12345678, whose middle 32 bits, 0x2AC51234, must
    // come back as LSR.
    uint8_t sr[28] = {0x80, 0xC8, 0x00, 0x06, 0x55, 0x66, 0x77, 0x88, 0xE4, 0xF9, 0x2A, 0xC5, 0x12, 0x34,
                      0x56, 0x78, 0x00, 0x00, 0x1F, 0x40, 0x00, 0x00, 0x00, 0x32, 0x00, 0x00, 0x1F, 0x40};
    RtcpBuffer srBuffer{sizeof sr, sr};
    // NTP time keeps seconds in the upper 32 bits, so 2^31 is half a second. Passing it as the
    // arrival time gives a DLSR of at least about 32768, in units of 1/65536 second, without
    // sleeping.
    const uint64_t halfSecondAgo = ntpTimeNow() - (1ull << 31);
    ASSERT_EQ(rtcpProcessCompoundRTCPPacket(alice, &srBuffer, halfSecondAgo), 0);
    for (uint32_t i = 0; i < 3; ++i) ASSERT_EQ(rtcpRTPPacketSent(alice, 160, 8000 + 160 * i), 0);
    // Taken after the last send and before the report, since the report is expected to carry
    // exactly these NTP values.
    RtcpSourceInfo self{};
    ASSERT_EQ(rtcpGetSourceInfo(alice, 0x11223344, &self), 0);

    for (uint16_t seq = 1; seq <= 10; ++seq) ASSERT_EQ(rtcpRTPPacketRecv(bob, 0x55667788, 0, 0, seq), 0);
    for (int duplicate = 0; duplicate < 2; ++duplicate) ASSERT_EQ(rtcpRTPPacketRecv(bob, 0x55667788, 0, 0, 10), 0);
    // A packet bearing bob's own SSRC is the collision that makes his next report end with a BYE.
    ASSERT_EQ(rtcpRTPPacketRecv(bob, 0x0BADCAFE, 0, 0, 1), RTCP_ERROR_SSRC_COLLISION);

    // The largest report: 31 blocks and a CNAME of 255 characters.
    const std::string longest(255, 'q');
    RtcpSessionHandle carol = open(0x0C0C0C0C, longest.c_str());
    ASSERT_NE(carol, nullptr);
    // Source i gets 1 + i packets, so each block has a different highest sequence number and a
    // block paired with the wrong source would show.
    for (uint32_t i = 0; i < 32; ++i) {
        for (uint16_t seq = 1; seq <= 1 + i; ++seq) ASSERT_EQ(rtcpRTPPacketRecv(carol, 0x70000000 + i, 0, 0, seq), 0);
    }
    // One sent packet is enough to make carol's report an SR instead of an RR.
    ASSERT_EQ(rtcpRTPPacketSent(carol, 20, 0), 0);

    // The 4 matches the four callbacks below; adding or removing a report means changing it
    // together with the frame count and indexes.
    TsharkCapture capture(dir, port, 4, "rtcp");
    ASSERT_TRUE(capture.ready()) << capture.errors();

    rtcpSetRemoteAddress(alice, kLoopback, port);
    rtcpSetRemoteAddress(bob, kLoopback, port);
    const uint64_t beforeSending = ntpTimeNow();
    EXPECT_EQ(rtcpReportTimerCallback(alice), 1);  // SR with two blocks, SDES
    const uint64_t afterSending = ntpTimeNow();
    EXPECT_EQ(rtcpReportTimerCallback(bob), 1);    // RR with one block, SDES, BYE
    // Nothing was sent or received since alice's first report, so this one has neither sender info
    // nor blocks.
    EXPECT_EQ(rtcpReportTimerCallback(alice), 1);  // RR without blocks, SDES
    rtcpSetRemoteAddress(carol, kLoopback, port);
    EXPECT_EQ(rtcpReportTimerCallback(carol), 1);  // SR with 31 blocks, SDES of 268 bytes
    ASSERT_TRUE(capture.finish()) << capture.errors();

    const std::vector<Frame> frames = decode(capture);
    ASSERT_EQ(frames.size(), 4u);

    const Frame &srFrame = frames[0];
    // Lists of several values need the extra parentheses, or the preprocessor would split the
    // macro's arguments at their commas.
    EXPECT_EQ(srFrame.at("rtcp.pt"), (Values{"200", "202"}));
    EXPECT_EQ(srFrame.at("rtcp.rc"), Values{"2"});
    // RTCP lengths are in 32-bit words minus one. The SR is 28 + 2 * 24 = 76 bytes, 19 words; the
    // SDES is 8 + 2 + 15 bytes padded to 28, 7 words.
    EXPECT_EQ(srFrame.at("rtcp.length"), (Values{"18", "6"}));
    EXPECT_EQ(srFrame.at("rtcp.senderssrc"), Values{hex(0x11223344)});
    EXPECT_EQ(srFrame.at("rtcp.sender.packetcount"), Values{"3"});
    EXPECT_EQ(srFrame.at("rtcp.sender.octetcount"), Values{"480"});
    EXPECT_EQ(srFrame.at("rtcp.timestamp.ntp.msw"), Values{std::to_string(self.senderInfo.ntpMsw)});
    EXPECT_EQ(srFrame.at("rtcp.timestamp.ntp.lsw"), Values{std::to_string(self.senderInfo.ntpLsw)});
    EXPECT_EQ(srFrame.at("rtcp.timestamp.rtp"), Values{"8320"});
    // This field also matches the SDES chunk's source, hence the sender's own SSRC after the two
    // blocks.
    EXPECT_EQ(srFrame.at("rtcp.ssrc.identifier"), (Values{hex(0x55667788), hex(0x55667789), hex(0x11223344)}));
    // One lost of five expected is 1 * 256 / 5 = 51, rounded down.
    EXPECT_EQ(srFrame.at("rtcp.ssrc.fraction"), (Values{"51", "0"}));
    EXPECT_EQ(srFrame.at("rtcp.ssrc.cum_nr"), (Values{"1", "0"}));
    EXPECT_EQ(srFrame.at("rtcp.ssrc.ext_high"), (Values{"5", "1"}));
    EXPECT_EQ(srFrame.at("rtcp.ssrc.jitter"), (Values{"10", "0"}));
    EXPECT_EQ(srFrame.at("rtcp.ssrc.lsr"), (Values{std::to_string(0x2AC51234u), "0"}));
    ASSERT_EQ(srFrame.at("rtcp.ssrc.dlsr").size(), 2u);
    // The delay from the SR's arrival to the moment the report was built.
    const auto middle = [](uint64_t ntp) { return static_cast<uint32_t>(ntp >> 16); };
    // Times are cut to the middle 32 bits before subtracting, as DLSR is, and the unsigned
    // subtraction stays right if those bits wrap between the two times.
    const long dlsr = std::stol(srFrame.at("rtcp.ssrc.dlsr")[0]);
    EXPECT_GE(dlsr, static_cast<long>(middle(beforeSending) - middle(halfSecondAgo)));
    EXPECT_LE(dlsr, static_cast<long>(middle(afterSending) - middle(halfSecondAgo)));
    EXPECT_EQ(srFrame.at("rtcp.ssrc.dlsr")[1], "0");
    EXPECT_EQ(srFrame.at("rtcp.sdes.text"), Values{"alice@127.0.0.1"});
    EXPECT_EQ(srFrame.at("rtcp.length_check"), Values{"1"});

    const Frame &rrFrame = frames[1];
    EXPECT_EQ(rrFrame.at("rtcp.pt"), (Values{"201", "202", "203"}));
    EXPECT_EQ(rrFrame.at("rtcp.rc"), Values{"1"});
    // RR 8 + 24 = 32 bytes, SDES 8 + 2 + 13 padded to 24, BYE 8 bytes.
    EXPECT_EQ(rrFrame.at("rtcp.length"), (Values{"7", "5", "1"}));
    EXPECT_EQ(rrFrame.at("rtcp.senderssrc"), Values{hex(0x0BADCAFE)});
    EXPECT_EQ(rrFrame.at("rtcp.ssrc.identifier"), (Values{hex(0x55667788), hex(0x0BADCAFE), hex(0x0BADCAFE)}));
    EXPECT_EQ(rrFrame.at("rtcp.ssrc.fraction"), Values{"0"});
    // Ten expected minus twelve received; the negative loss must survive as a signed value, while
    // the fraction above stays 0.
    EXPECT_EQ(rrFrame.at("rtcp.ssrc.cum_nr"), Values{"-2"});
    EXPECT_EQ(rrFrame.at("rtcp.ssrc.ext_high"), Values{"10"});
    EXPECT_EQ(rrFrame.at("rtcp.ssrc.lsr"), Values{"0"});
    EXPECT_EQ(rrFrame.at("rtcp.ssrc.dlsr"), Values{"0"});
    EXPECT_EQ(rrFrame.at("rtcp.sdes.text"), Values{"bob@127.0.0.1"});
    EXPECT_EQ(rrFrame.at("rtcp.length_check"), Values{"1"});

    const Frame &emptyFrame = frames[2];
    EXPECT_EQ(emptyFrame.at("rtcp.pt"), (Values{"201", "202"}));
    EXPECT_EQ(emptyFrame.at("rtcp.rc"), Values{"0"});
    EXPECT_EQ(emptyFrame.at("rtcp.length"), (Values{"1", "6"}));
    // A field absent from the packet still needs its key in the frame, because at() throws on a
    // missing one.
    EXPECT_TRUE(emptyFrame.at("rtcp.ssrc.fraction").empty());

    const Frame &largest = frames[3];
    EXPECT_EQ(largest.at("rtcp.pt"), (Values{"200", "202"}));
    EXPECT_EQ(largest.at("rtcp.rc"), Values{"31"});
    // The SR is 28 + 31 * 24 = 772 bytes, 193 words; the SDES is 268 bytes, 67 words.
    EXPECT_EQ(largest.at("rtcp.length"), (Values{"192", "66"}));
    Values ssrcs, highest;
    for (uint32_t i = 0; i < 31; ++i) {
        ssrcs.push_back(hex(0x70000000 + i));
        highest.push_back(std::to_string(1 + i));
    }
    ssrcs.push_back(hex(0x0C0C0C0C));
    EXPECT_EQ(largest.at("rtcp.ssrc.identifier"), ssrcs) << "the 32nd source waits for the next report";
    EXPECT_EQ(largest.at("rtcp.ssrc.ext_high"), highest);
    EXPECT_EQ(largest.at("rtcp.sdes.text"), Values{longest});
    EXPECT_EQ(largest.at("rtcp.length_check"), Values{"1"});

    // Nothing malformed, no expert note of error level.
    int status = -1;
    // The last argument is the filter, so only offending frames would print. The exit status is
    // checked as well, because a failed run could also print nothing.
    const std::string experts =
        capture.read({"-T", "fields", "-e", "frame.number", "-e", "_ws.expert.severity", "-e", "_ws.expert.message",
                      "_ws.malformed || _ws.expert.severity >= 8388608"},
                     &status);
    EXPECT_EQ(status, 0) << experts;
    EXPECT_EQ(experts, "") << "tshark flagged our reports";
}

}  // namespace
