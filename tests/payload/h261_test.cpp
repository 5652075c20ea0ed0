// The H.261 header word: the bytes on the wire, the GOBN rule, fields cut to
// their widths without sign extension, and the word left in host order.
#include <gtest/gtest.h>

#include "payload_fixture.h"

namespace {

using payload_test::bigEndian;
using payload_test::ExactPacket;
using payload_test::mask;
using payload_test::SendBuffer;
using payload_test::withRtpHeader;

// sbit, ebit, i, v, gobn, mbap, quant, hmvd, vmvd
struct H261Case {
    const char *name;
    RtpH261Header sent;
    uint32_t word;
    RtpH261Header received;
};

const H261Case kH261Cases[] = {
    {"inside GOB 1", {3, 5, 1, 0, 1, 2, 10, 0, 0}, 0x76112800, {3, 5, 1, 0, 1, 2, 10, 0, 0}},
    // A packet that starts with a GOB header sends no predictor or vectors.
    {"GOBN 0 sends zeros", {0, 0, 0, 1, 0, 31, 31, 31, 31}, 0x01000000, {0, 0, 0, 1, 0, 0, 0, 0, 0}},
    // 16 is nonzero, so the rest goes out, but GOBN's four bits are 0.
    {"GOBN 16", {0, 0, 0, 0, 16, 1, 2, 3, 4}, 0x00008864, {0, 0, 0, 0, 0, 1, 2, 3, 4}},
    {"fields cut to their widths", {9, 7, 2, 3, 15, 32, 31, 0xFFFFFFFF, 17}, 0x3DF07FF1,
     {1, 7, 0, 1, 15, 0, 31, 31, 17}},
};

void expectH261(const RtpH261Header &actual, const RtpH261Header &expected) {
    EXPECT_EQ(actual.sbit, expected.sbit);
    EXPECT_EQ(actual.ebit, expected.ebit);
    EXPECT_EQ(actual.i, expected.i);
    EXPECT_EQ(actual.v, expected.v);
    EXPECT_EQ(actual.gobn, expected.gobn);
    EXPECT_EQ(actual.mbap, expected.mbap);
    EXPECT_EQ(actual.quant, expected.quant);
    EXPECT_EQ(actual.hmvd, expected.hmvd);
    EXPECT_EQ(actual.vmvd, expected.vmvd);
}

TEST(H261Payload, PacksOneWordAndStampsType31) {
    for (const H261Case &c : kH261Cases) {
        SCOPED_TRACE(c.name);
        SendBuffer send;
        RtpH261Header header = c.sent;
        EXPECT_EQ(rtpH261Pack(send.bytes, 0, &send.info, &header), 0);
        EXPECT_EQ(send.info.dataOffset, SendBuffer::kMediaOffset - 4);
        EXPECT_EQ(send.header(), bigEndian({c.word}));
        EXPECT_EQ(send.info.payloadType, 31);
        EXPECT_EQ(send.info.length, 777);
        EXPECT_TRUE(send.restUntouched());
    }
}

TEST(H261Payload, UnpacksEveryFieldWhateverGobnAndLeavesTheWordInHostOrder) {
    for (const H261Case &c : kH261Cases) {
        SCOPED_TRACE(c.name);
        ExactPacket packet(withRtpHeader(bigEndian({c.word})));
        RtpPacketInfo info = packet.received();
        info.payloadType = 31;
        RtpH261Header header;
        std::memset(&header, 0xA5, sizeof header);
        EXPECT_EQ(rtpH261Unpack(packet.data(), 0, &info, &header), 0);
        expectH261(header, c.received);
        EXPECT_EQ(info.dataOffset, 16);
        EXPECT_EQ(info.length, 16);
        EXPECT_EQ(info.payloadType, 31);
        uint32_t inBuffer;
        std::memcpy(&inBuffer, packet.data() + 12, 4);
        EXPECT_EQ(inBuffer, c.word);
    }
}

TEST(H261Payload, RoundTripGivesEveryFieldCutToItsWidth) {
    payload_test::Random random(2032);
    for (int round = 0; round < 2000; ++round) {
        RtpH261Header sent{random(), random(), random(), random(), random(), random(), random(), random(), random()};
        if (round % 4 == 0) sent.gobn = 0;  // a packet that starts with a GOB header
        SendBuffer send;
        rtpH261Pack(send.bytes, 0, &send.info, &sent);
        send.info.length = SendBuffer::kMediaOffset;
        RtpH261Header received{};
        ASSERT_EQ(rtpH261Unpack(send.bytes, 0, &send.info, &received), 0);
        ASSERT_EQ(send.info.dataOffset, SendBuffer::kMediaOffset);
        const bool gobState = sent.gobn != 0;
        expectH261(received, {mask(sent.sbit, 3), mask(sent.ebit, 3), mask(sent.i, 1), mask(sent.v, 1),
                              mask(sent.gobn, 4), gobState ? mask(sent.mbap, 5) : 0, gobState ? mask(sent.quant, 5) : 0,
                              gobState ? mask(sent.hmvd, 5) : 0, gobState ? mask(sent.vmvd, 5) : 0});
        if (HasFailure()) FAIL() << "round " << round;
    }
}

}  // namespace
