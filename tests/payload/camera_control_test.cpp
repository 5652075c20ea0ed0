// Far-end camera control messages: the bytes of each code, the offsets they
// move, and only the fields of the message's code read or written.
#include <gtest/gtest.h>

#include "payload_fixture.h"

namespace {

using payload_test::ExactPacket;
using payload_test::kFiller;
using payload_test::mask;
using payload_test::SendBuffer;
using payload_test::withRtpHeader;

// Messages are packed in front of the media and unpacked from behind an RTP header, with the
// message code deciding which fields travel. The tests compare the exact bytes, the data offset
// and the fields of the record. Records to be unpacked into are first filled with 0xA5 bytes, so a
// field the code does not carry must still read as that pattern, 0xA5A5A5A5 for the 32-bit ones. A
// table holds fixed cases for both directions, and a random round trip covers the cutting of wide
// values.
constexpr uint32_t kKept32 = 0xA5A5A5A5;  // what the record held before unpacking
constexpr uint8_t kKept8 = 0xA5;

RtpAnnexQMessage kept() {
    RtpAnnexQMessage message;
    std::memset(&message, 0xA5, sizeof message);
    return message;
}

// Compares field by field, since padding bytes may differ. The checks do not end the test, so one
// call reports each field that is wrong.
void expectMessage(const RtpAnnexQMessage &actual, const RtpAnnexQMessage &expected) {
    EXPECT_EQ(actual.messageType, expected.messageType);
    EXPECT_EQ(actual.pan, expected.pan);
    EXPECT_EQ(actual.tilt, expected.tilt);
    EXPECT_EQ(actual.zoom, expected.zoom);
    EXPECT_EQ(actual.focus, expected.focus);
    EXPECT_EQ(actual.timeout, expected.timeout);
    EXPECT_EQ(actual.videoSource, expected.videoSource);
    EXPECT_EQ(actual.m1, expected.m1);
    EXPECT_EQ(actual.m0, expected.m0);
    EXPECT_EQ(actual.preset, expected.preset);
}

// One row serves both directions. In START ACTION, pan 3, tilt 0, zoom 2 and focus 1 take two bits
// each and give 11 00 10 01, or 0xC9; the timeout of 20 keeps its low four bits, so it goes out
// and comes back as 4.
struct MessageCase {
    const char *name;
    RtpAnnexQMessage sent;  // every field set: the packer reads only its code's
    std::vector<uint8_t> wire;
    RtpAnnexQMessage received;
};

// messageType pan tilt zoom focus timeout videoSource m1 m0 preset
const MessageCase kMessageCases[] = {
    {"START ACTION", {1, 3, 0, 2, 1, 20, 9, 1, 1, 9}, {0x01, 0xC9, 0x04}, {1, 3, 0, 2, 1, 4, kKept8, kKept32, kKept32, kKept8}},
    {"CONTINUE ACTION", {2, 3, 0, 2, 1, 20, 9, 1, 1, 9}, {0x02, 0xC9},
     {2, 3, 0, 2, 1, kKept8, kKept8, kKept32, kKept32, kKept8}},
    {"STOP ACTION, pan cut to 2 bits", {3, 5, 2, 3, 0, 1, 1, 1, 1, 1}, {0x03, 0x6C},
     {3, 1, 2, 3, 0, kKept8, kKept8, kKept32, kKept32, kKept8}},
    {"SELECT VIDEO SOURCE", {4, 3, 3, 3, 3, 15, 5, 1, 0, 9}, {0x04, 0x52},
     {4, kKept32, kKept32, kKept32, kKept32, kKept8, 5, 1, 0, kKept8}},
    {"VIDEO SOURCE SWITCHED, fields cut", {5, 3, 3, 3, 3, 15, 0x1F, 2, 1, 9}, {0x05, 0xF1},
     {5, kKept32, kKept32, kKept32, kKept32, kKept8, 15, 0, 1, kKept8}},
    {"STORE AS PRESET", {6, 3, 3, 3, 3, 15, 15, 1, 1, 3}, {0x06, 0x30},
     {6, kKept32, kKept32, kKept32, kKept32, kKept8, kKept8, kKept32, kKept32, 3}},
    {"ACTIVATE PRESET 25 as 9", {7, 3, 3, 3, 3, 15, 15, 1, 1, 25}, {0x07, 0x90},
     {7, kKept32, kKept32, kKept32, kKept32, kKept8, kKept8, kKept32, kKept32, 9}},
    // An unknown code: two bytes, the second keeps what the buffer held.
    {"code 0", {0, 3, 3, 3, 3, 15, 15, 1, 1, 9}, {0x00, kFiller},
     {0, kKept32, kKept32, kKept32, kKept32, kKept8, kKept8, kKept32, kKept32, kKept8}},
    {"code 8", {8, 3, 3, 3, 3, 15, 15, 1, 1, 9}, {0x08, kFiller},
     {8, kKept32, kKept32, kKept32, kKept32, kKept8, kKept8, kKept32, kKept32, kKept8}},
};

TEST(CameraControl, PacksTheBytesOfEachCode) {
    for (const MessageCase &c : kMessageCases) {
        SCOPED_TRACE(c.name);
        SendBuffer send;
        RtpAnnexQMessage message = c.sent;
        EXPECT_EQ(rtpAnnexQMessagePack(send.bytes, 0, &send.info, &message), 0);
        // The message is placed to end right where the media begins, so START ACTION's three bytes
        // move the offset down by 3.
        EXPECT_EQ(send.info.dataOffset, SendBuffer::kMediaOffset - static_cast<int32_t>(c.wire.size()));
        EXPECT_EQ(send.header(), c.wire);
        EXPECT_EQ(send.info.payloadType, 96);
        EXPECT_EQ(send.info.length, 777);
        EXPECT_TRUE(send.restUntouched());
    }
}

TEST(CameraControl, UnpacksOnlyTheFieldsOfTheCode) {
    for (const MessageCase &c : kMessageCases) {
        SCOPED_TRACE(c.name);
        ExactPacket packet(withRtpHeader(c.wire));
        RtpPacketInfo info = packet.received();
        RtpAnnexQMessage message = kept();
        EXPECT_EQ(rtpAnnexQMessageUnpack(packet.data(), 0, &info, &message), 0);
        expectMessage(message, c.received);
        // The offset ends behind the message: 15 for START ACTION, the 12 bytes of the RTP header
        // and its own 3.
        EXPECT_EQ(info.dataOffset, packet.size());
        EXPECT_EQ(packet.contents(), withRtpHeader(c.wire));
    }
}

TEST(CameraControl, ACodeOf257SendsCode1InTheFormOfAnUnknownCode) {
    SendBuffer send;
    // The form follows from the full value, 257, which matches no known code, while the byte sent
    // is its low one, 0x01. The pan, zoom and focus set here are therefore not sent.
    RtpAnnexQMessage message{257, 3, 0, 2, 1, 4, 0, 0, 0, 0};
    rtpAnnexQMessagePack(send.bytes, 0, &send.info, &message);
    EXPECT_EQ(send.header(), (std::vector<uint8_t>{0x01, kFiller}));
}

TEST(CameraControl, RoundTripGivesEveryFieldCutToItsWidth) {
    payload_test::Random random(281);
    for (int round = 0; round < 2000; ++round) {
        // Two rounds in three use the known codes 1 to 7; the rest draw from 0 to 255, so that
        // unknown codes come up too.
        const uint32_t code = round % 3 == 0 ? random() % 256 : 1 + random() % 7;
        RtpAnnexQMessage sent{code,
                              random(),
                              random(),
                              random(),
                              random(),
                              static_cast<uint8_t>(random()),
                              static_cast<uint8_t>(random()),
                              random(),
                              random(),
                              static_cast<uint8_t>(random())};
        SendBuffer send;
        rtpAnnexQMessagePack(send.bytes, 0, &send.info, &sent);
        // The message now ends the packet. The unpacker starts at the offset the packer left and
        // must move it back up to kMediaOffset.
        send.info.length = SendBuffer::kMediaOffset;
        RtpAnnexQMessage received = kept();
        ASSERT_EQ(rtpAnnexQMessageUnpack(send.bytes, 0, &send.info, &received), 0);
        ASSERT_EQ(send.info.dataOffset, SendBuffer::kMediaOffset);

        RtpAnnexQMessage expected = kept();
        expected.messageType = code;
        if (code >= 1 && code <= 3) {
            expected.pan = mask(sent.pan, 2);
            expected.tilt = mask(sent.tilt, 2);
            expected.zoom = mask(sent.zoom, 2);
            expected.focus = mask(sent.focus, 2);
        }
        if (code == 1) expected.timeout = static_cast<uint8_t>(mask(sent.timeout, 4));
        if (code == 4 || code == 5) {
            expected.videoSource = static_cast<uint8_t>(mask(sent.videoSource, 4));
            expected.m1 = mask(sent.m1, 1);
            expected.m0 = mask(sent.m0, 1);
        }
        if (code == 6 || code == 7) expected.preset = static_cast<uint8_t>(mask(sent.preset, 4));
        expectMessage(received, expected);
        // A mismatch in expectMessage does not stop the loop itself, so this ends it at the first
        // bad round and names the code that failed.
        if (HasFailure()) FAIL() << "round " << round << " code " << code;
    }
}

}  // namespace
