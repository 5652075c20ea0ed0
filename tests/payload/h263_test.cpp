// H.263 in this library's own layout (no outside decoder knows it): the
// words of the four mode rows, the offsets they move, which record fields a
// mode carries and which keep their values.
#include <gtest/gtest.h>

#include "h263_fields.h"
#include "payload_fixture.h"

namespace {

using payload_test::bigEndian;
using payload_test::Carried;
using payload_test::ExactPacket;
using payload_test::SendBuffer;
using payload_test::withRtpHeader;

using FieldSpec = payload_test::FieldSpec<RtpH263Header>;

// Each number is how many low bits of a field survive the trip, so TRB with width 3 comes back as
// value & 7. The round-trip test fills its records through this table, so a field added to
// RtpH263Header without a row here would go in uninitialised and unchecked.
const FieldSpec kFields[] = {
    {"f", &RtpH263Header::f, 1, Carried::Always},         {"p", &RtpH263Header::p, 1, Carried::Always},
    {"sbit", &RtpH263Header::sbit, 3, Carried::Always},   {"ebit", &RtpH263Header::ebit, 3, Carried::Always},
    {"src", &RtpH263Header::src, 3, Carried::Always},     {"i", &RtpH263Header::i, 1, Carried::Always},
    {"u", &RtpH263Header::u, 1, Carried::Always},         {"s", &RtpH263Header::s, 1, Carried::Always},
    {"dbq", &RtpH263Header::dbq, 2, Carried::WithP},      {"trb", &RtpH263Header::trb, 3, Carried::WithP},
    {"tr", &RtpH263Header::tr, 8, Carried::WithP},        {"gobn", &RtpH263Header::gobn, 5, Carried::WithF},
    {"mba", &RtpH263Header::mba, 8, Carried::WithF},      {"quant", &RtpH263Header::quant, 5, Carried::WithF},
    {"hmv1", &RtpH263Header::hmv1, 8, Carried::WithF},    {"vmv1", &RtpH263Header::vmv1, 8, Carried::WithF},
    {"hmv2", &RtpH263Header::hmv2, 8, Carried::WithF},    {"vmv2", &RtpH263Header::vmv2, 8, Carried::WithF},
};

// Field by field against this layout's table.
void expectUnpacked(const RtpH263Header &actual, const RtpH263Header &sent, const RtpH263Header &before) {
    payload_test::expectUnpacked(kFields, actual, sent, before);
}

// The braces fill RtpH263Header by position, so the values must follow the declaration order of
// its fields. Each fits its width, which lets the wire words hold them uncut.
RtpH263Header sample(uint32_t f, uint32_t p) {
    // f p sbit ebit src i u s dbq trb tr gobn mba quant hmv1 vmv1 hmv2 vmv2
    return {f, p, 5, 3, 2, 1, 0, 1, 2, 5, 0xA7, 19, 0xC4, 27, 0x81, 0x42, 0x24, 0x18};
}

// The record type has to be spelled out because the template has no argument to deduce it from.
RtpH263Header sentinel() { return payload_test::sentinel<RtpH263Header>(); }

struct ModeCase {
    const char *mode;
    uint32_t f, p;
    std::vector<uint8_t> wire;
};

// Mode B's first word 0xAB5BB3C4 reads from the top as F 1, P 0, SBIT 5, EBIT 3, SRC 2, QUANT 27,
// I U S 1 0 1, GOBN 19 and MBA 0xC4. Mode A leaves QUANT's bits 20-16 at zero, and its bits 12-0
// hold DBQ, TRB and TR if P is set: 2, 5 and 0xA7 give 0x15A7.
const ModeCase kModeCases[] = {
    {"A", 0, 0, bigEndian({0x2B40A000})},
    // The PB-frame fields share the single word with I, U and S.
    {"A with PB frames", 0, 1, bigEndian({0x6B40B5A7})},
    {"B", 1, 0, bigEndian({0xAB5BB3C4, 0x81422418})},
    // The PB-frame word is the last, directly in front of the media.
    {"C", 1, 1, bigEndian({0xEB5BB3C4, 0x81422418, 0x000015A7})},
};

TEST(H263Payload, PacksTheWordsOfEachModeInFrontOfTheMedia) {
    for (const ModeCase &c : kModeCases) {
        SCOPED_TRACE(c.mode);
        SendBuffer send;
        RtpH263Header header = sample(c.f, c.p);
        EXPECT_EQ(rtpH263Pack(send.bytes, 0, &send.info, &header), 0);
        // The packer grows the header backwards from 40: mode A starts at 36, mode B at 32 and
        // mode C at 28.
        EXPECT_EQ(send.info.dataOffset, SendBuffer::kMediaOffset - static_cast<int32_t>(c.wire.size()));
        EXPECT_EQ(send.header(), c.wire);
        // The buffer came in with type 96; the packer replaces it with 34, the static RTP payload
        // type of H.263.
        EXPECT_EQ(send.info.payloadType, 34);
        EXPECT_EQ(send.info.length, 777);
        EXPECT_TRUE(send.restUntouched());
    }
}

TEST(H263Payload, UnpacksEachModeAndKeepsTheFieldsItDoesNotCarry) {
    for (const ModeCase &c : kModeCases) {
        SCOPED_TRACE(c.mode);
        ExactPacket packet(withRtpHeader(c.wire));
        RtpPacketInfo info = packet.received();
        // The sentinel 0xA5A5A5A5 is wider than every field, so a carried field the unpacker
        // forgot to write fails just as surely as a kept field it overwrote.
        const RtpH263Header before = sentinel();
        RtpH263Header header = before;
        EXPECT_EQ(rtpH263Unpack(packet.data(), 0, &info, &header), 0);
        expectUnpacked(header, sample(c.f, c.p), before);
        EXPECT_EQ(info.dataOffset, 12 + static_cast<int32_t>(c.wire.size()));
        EXPECT_EQ(info.length, packet.size());
        // The words stay converted to host order in the buffer.
        for (size_t k = 0; k < c.wire.size() / 4; ++k) {
            // Copying gives the value in host order without needing the address to be aligned.
            // Because the conversion is done in place, a little-endian host could not unpack the
            // same buffer again.
            uint32_t inBuffer;
            std::memcpy(&inBuffer, packet.data() + 12 + 4 * k, 4);
            // The bytes are widened to uint32_t before the shift, since a byte such as 0xAB
            // shifted by 24 as an int would run into the sign bit.
            EXPECT_EQ(inBuffer, uint32_t{c.wire[4 * k]} << 24 | uint32_t{c.wire[4 * k + 1]} << 16 |
                                    uint32_t{c.wire[4 * k + 2]} << 8 | c.wire[4 * k + 3]);
        }
    }
}

TEST(H263Payload, FlagsGivenAsTwoChooseTheWordsButSendOnlyTheirLowestBit) {
    struct Row {
        const char *name;
        uint32_t f, p;
        std::vector<uint8_t> wire;
    };
    const Row rows[] = {
        {"f 2 writes mode B words with F 0", 2, 0, bigEndian({0x2B5BB3C4, 0x81422418})},
        {"p 2 writes the PB-frame word with P 0", 0, 2, bigEndian({0x2B40B5A7})},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        SendBuffer send;
        RtpH263Header header = sample(row.f, row.p);
        rtpH263Pack(send.bytes, 0, &send.info, &header);
        EXPECT_EQ(send.header(), row.wire);
        // A receiver reads a mode A header without PB frames: one word.
        send.info.length = SendBuffer::kMediaOffset;
        const int32_t start = send.info.dataOffset;
        RtpH263Header received = sentinel();
        EXPECT_EQ(rtpH263Unpack(send.bytes, 0, &send.info, &received), 0);
        // With f 2 the packer wrote two words from 32, yet the receiver sees F 0 and stops at 36,
        // in front of the second word. With p 2 there is one word, so it stops at 40.
        EXPECT_EQ(send.info.dataOffset, start + 4);
        EXPECT_EQ(received.f, 0u);
        EXPECT_EQ(received.p, 0u);
    }
}

TEST(H263Payload, RoundTripGivesEveryFieldCutToItsWidth) {
    payload_test::Random random(263);
    for (int round = 0; round < 2000; ++round) {
        RtpH263Header sent, before;
        for (const FieldSpec &field : kFields) {
            sent.*field.member = random();
            before.*field.member = random();
        }
        // The flags are cut before packing because a value such as 2 selects the longer header but
        // sends a zero bit, and the offset check below would then fail.
        sent.f &= 1;
        sent.p &= 1;
        SendBuffer send;
        rtpH263Pack(send.bytes, 0, &send.info, &sent);
        // The packer left 777 here, more than the 64-byte buffer holds. Ending the packet at 40
        // makes it a header without media.
        send.info.length = SendBuffer::kMediaOffset;
        RtpH263Header received = before;
        ASSERT_EQ(rtpH263Unpack(send.bytes, 0, &send.info, &received), 0);
        ASSERT_EQ(send.info.dataOffset, SendBuffer::kMediaOffset);
        expectUnpacked(received, sent, before);
        if (HasFailure()) FAIL() << "round " << round << " f " << sent.f << " p " << sent.p;
    }
}

}  // namespace
