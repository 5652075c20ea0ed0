// The 4-byte telephone event: bytes on the wire, fields cut to their widths
// both ways, and the offsets a packer and an unpacker move.
#include <gtest/gtest.h>

#include "payload_fixture.h"

namespace {

using payload_test::ExactPacket;
using payload_test::mask;
using payload_test::SendBuffer;
using payload_test::withRtpHeader;

// `sent` and `received` are kept apart because a value wider than its field comes back cut.
struct EventCase {
    const char *name;
    RtpDtmfEvent sent;
    std::vector<uint8_t> wire;
    RtpDtmfEvent received;
};

// In the first row 0x8A is the end bit 0x80 plus volume 10, and duration 800 is 0x0320, high byte
// first.
const EventCase kEventCases[] = {
    {"digit 5 ending", {5, 1, 10, 800}, {0x05, 0x8A, 0x03, 0x20}, {5, 1, 10, 800}},
    {"every field at its widest", {11, 1, 63, 65535}, {0x0B, 0xBF, 0xFF, 0xFF}, {11, 1, 63, 65535}},
    // Only the low bits go out: event 511 as 255, end 2 as 0, volume 64 as 0.
    {"fields cut to their widths", {511, 2, 64, 0x12345}, {0xFF, 0x00, 0x23, 0x45}, {255, 0, 0, 0x2345}},
    {"end 3 sends its lowest bit", {0, 3, 0, 0}, {0x00, 0x80, 0x00, 0x00}, {0, 1, 0, 0}},
};

// Comparing the fields singly makes a failure name the one that differs.
void expectEvent(const RtpDtmfEvent &actual, const RtpDtmfEvent &expected) {
    EXPECT_EQ(actual.event, expected.event);
    EXPECT_EQ(actual.end, expected.end);
    EXPECT_EQ(actual.volume, expected.volume);
    EXPECT_EQ(actual.duration, expected.duration);
}

TEST(TelephoneEvent, PacksTheFourBytesInFrontOfTheOffset) {
    for (const EventCase &c : kEventCases) {
        SCOPED_TRACE(c.name);
        SendBuffer send;
        RtpDtmfEvent event = c.sent;
        EXPECT_EQ(rtpDtmfEventPack(send.bytes, 0, &send.info, &event), 0);
        // The event is four bytes long, so the offset moves from 40 back to 36, and header() then
        // reads from there up to 40.
        EXPECT_EQ(send.info.dataOffset, SendBuffer::kMediaOffset - 4);
        EXPECT_EQ(send.header(), c.wire);
        EXPECT_TRUE(send.restUntouched());
        // The application chooses the dynamic payload type itself.
        EXPECT_EQ(send.info.payloadType, 96);
        EXPECT_EQ(send.info.length, 777);
    }
}

TEST(TelephoneEvent, UnpacksTheFourBytesAndMovesPastThem) {
    for (const EventCase &c : kEventCases) {
        SCOPED_TRACE(c.name);
        ExactPacket packet(withRtpHeader(c.wire));
        RtpPacketInfo info = packet.received();
        RtpDtmfEvent event{};
        EXPECT_EQ(rtpDtmfEventUnpack(packet.data(), 0, &info, &event), 0);
        expectEvent(event, c.received);
        EXPECT_EQ(info.dataOffset, 16);
        // Length stays the byte count of the whole packet. It equals the new offset because
        // nothing follows the event.
        EXPECT_EQ(info.length, 16);
        EXPECT_EQ(packet.contents(), withRtpHeader(c.wire));  // read, not converted
    }
}

TEST(TelephoneEvent, IgnoresTheReservedBit) {
    // 0xCA is 0x8A with bit 6 set as well, the bit between the end flag and the volume. Were it
    // taken into the volume, 10 would become 74.
    ExactPacket packet(withRtpHeader({0x05, 0xCA, 0x03, 0x20}));
    RtpPacketInfo info = packet.received();
    RtpDtmfEvent event{};
    EXPECT_EQ(rtpDtmfEventUnpack(packet.data(), 0, &info, &event), 0);
    expectEvent(event, {5, 1, 10, 800});
}

TEST(TelephoneEvent, RoundTripGivesEveryFieldCutToItsWidth) {
    payload_test::Random random(2833);
    for (int round = 0; round < 2000; ++round) {
        // Braced initialisers are evaluated left to right, so the seed gives the same fields with
        // every compiler. Volume is cast because its field is a single byte.
        RtpDtmfEvent sent{random(), random(), static_cast<uint8_t>(random()), random()};
        SendBuffer send;
        rtpDtmfEventPack(send.bytes, 0, &send.info, &sent);
        // The packer leaves length at 777, beyond the 64-byte buffer, so the test sets the
        // packet's end itself, right behind the event.
        send.info.length = SendBuffer::kMediaOffset;
        RtpDtmfEvent received{};
        ASSERT_EQ(rtpDtmfEventUnpack(send.bytes, 0, &send.info, &received), 0);
        ASSERT_EQ(send.info.dataOffset, SendBuffer::kMediaOffset);
        expectEvent(received, {mask(sent.event, 8), mask(sent.end, 1), static_cast<uint8_t>(mask(sent.volume, 6)),
                               mask(sent.duration, 16)});
        // Stopping at the first bad round keeps one fault from being reported up to 2000 times;
        // the round number is enough to find it again, as the seed is fixed.
        if (HasFailure()) FAIL() << "round " << round;
    }
}

}  // namespace
