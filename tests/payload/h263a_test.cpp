// H.263 in the RFC 2190 layout: the words of the four mode rows, where the
// picture options travel in each mode, the 9-bit MBA and 7-bit predictors,
// reserved bits ignored, and the fields a mode does not carry kept.
#include <gtest/gtest.h>

#include "h263_fields.h"
#include "payload_fixture.h"

namespace {

using payload_test::bigEndian;
using payload_test::Carried;
using payload_test::ExactPacket;
using payload_test::SendBuffer;
using payload_test::withRtpHeader;

using FieldSpec = payload_test::FieldSpec<RtpH263aHeader>;

const FieldSpec kFields[] = {
    {"f", &RtpH263aHeader::f, 1, Carried::Always},         {"p", &RtpH263aHeader::p, 1, Carried::Always},
    {"sbit", &RtpH263aHeader::sbit, 3, Carried::Always},   {"ebit", &RtpH263aHeader::ebit, 3, Carried::Always},
    {"src", &RtpH263aHeader::src, 3, Carried::Always},     {"i", &RtpH263aHeader::i, 1, Carried::Always},
    {"u", &RtpH263aHeader::u, 1, Carried::Always},         {"a", &RtpH263aHeader::a, 1, Carried::Always},
    {"s", &RtpH263aHeader::s, 1, Carried::Always},         {"dbq", &RtpH263aHeader::dbq, 2, Carried::WithP},
    {"trb", &RtpH263aHeader::trb, 3, Carried::WithP},      {"tr", &RtpH263aHeader::tr, 8, Carried::WithP},
    {"gobn", &RtpH263aHeader::gobn, 5, Carried::WithF},    {"mba", &RtpH263aHeader::mba, 9, Carried::WithF},
    {"quant", &RtpH263aHeader::quant, 5, Carried::WithF},  {"hmv1", &RtpH263aHeader::hmv1, 7, Carried::WithF},
    {"vmv1", &RtpH263aHeader::vmv1, 7, Carried::WithF},    {"hmv2", &RtpH263aHeader::hmv2, 7, Carried::WithF},
    {"vmv2", &RtpH263aHeader::vmv2, 7, Carried::WithF},
};

// Field by field against this layout's table.
void expectUnpacked(const RtpH263aHeader &actual, const RtpH263aHeader &sent, const RtpH263aHeader &before) {
    payload_test::expectUnpacked(kFields, actual, sent, before);
}

RtpH263aHeader sample(uint32_t f, uint32_t p) {
    // MBA 300 needs all nine bits; HMV1 -1 goes out as the 7-bit pattern 127.
    // f p sbit ebit src i u a s dbq trb tr gobn mba quant hmv1 vmv1 hmv2 vmv2
    return {f, p, 5, 3, 2, 1, 0, 1, 1, 2, 5, 0xA7, 19, 300, 27, 0xFFFFFFFF, 0x42, 0x24, 0x18};
}

RtpH263aHeader sentinel() { return payload_test::sentinel<RtpH263aHeader>(); }

struct ModeCase {
    const char *mode;
    uint32_t f, p;
    std::vector<uint8_t> wire;
};

const ModeCase kModeCases[] = {
    // I, U, S and A at bits 20-17 of the single word, with and without PB frames.
    {"A", 0, 0, bigEndian({0x2B560000})},
    {"A with PB frames", 0, 1, bigEndian({0x6B5615A7})},
    // In modes B and C the options travel in W1; W0 holds none of them.
    {"B", 1, 0, bigEndian({0xAB5B9CB0, 0xBFF09218})},
    {"C", 1, 1, bigEndian({0xEB5B9CB0, 0xBFF09218, 0x000015A7})},
};

TEST(H263aPayload, PacksTheWordsOfEachModeInFrontOfTheMedia) {
    for (const ModeCase &c : kModeCases) {
        SCOPED_TRACE(c.mode);
        SendBuffer send;
        RtpH263aHeader header = sample(c.f, c.p);
        EXPECT_EQ(rtpH263aPack(send.bytes, 0, &send.info, &header), 0);
        EXPECT_EQ(send.info.dataOffset, SendBuffer::kMediaOffset - static_cast<int32_t>(c.wire.size()));
        EXPECT_EQ(send.header(), c.wire);
        EXPECT_EQ(send.info.payloadType, 34);
        EXPECT_EQ(send.info.length, 777);
        EXPECT_TRUE(send.restUntouched());
    }
}

TEST(H263aPayload, UnpacksEachModeAndKeepsTheFieldsItDoesNotCarry) {
    for (const ModeCase &c : kModeCases) {
        SCOPED_TRACE(c.mode);
        ExactPacket packet(withRtpHeader(c.wire));
        RtpPacketInfo info = packet.received();
        const RtpH263aHeader before = sentinel();
        RtpH263aHeader header = before;
        EXPECT_EQ(rtpH263aUnpack(packet.data(), 0, &info, &header), 0);
        expectUnpacked(header, sample(c.f, c.p), before);
        EXPECT_EQ(info.dataOffset, 12 + static_cast<int32_t>(c.wire.size()));
        EXPECT_EQ(info.length, packet.size());
        for (size_t k = 0; k < c.wire.size() / 4; ++k) {
            uint32_t inBuffer;
            std::memcpy(&inBuffer, packet.data() + 12 + 4 * k, 4);
            EXPECT_EQ(inBuffer, uint32_t{c.wire[4 * k]} << 24 | uint32_t{c.wire[4 * k + 1]} << 16 |
                                    uint32_t{c.wire[4 * k + 2]} << 8 | c.wire[4 * k + 3]);
        }
    }
}

TEST(H263aPayload, ReservedBitsSetByTheSenderChangeNothing) {
    struct Row {
        const char *mode;
        uint32_t f, p;
        std::vector<uint8_t> wire;
    };
    const Row rows[] = {
        {"A, R at bits 16-13", 0, 0, bigEndian({0x2B57E000})},
        {"B, R at bits 1-0 of W0", 1, 0, bigEndian({0xAB5B9CB3, 0xBFF09218})},
        {"C, R and RR", 1, 1, bigEndian({0xEB5B9CB3, 0xBFF09218, 0xFFFFF5A7})},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.mode);
        ExactPacket packet(withRtpHeader(row.wire));
        RtpPacketInfo info = packet.received();
        const RtpH263aHeader before = sentinel();
        RtpH263aHeader header = before;
        EXPECT_EQ(rtpH263aUnpack(packet.data(), 0, &info, &header), 0);
        expectUnpacked(header, sample(row.f, row.p), before);
    }
}

TEST(H263aPayload, RoundTripGivesEveryFieldCutToItsWidth) {
    payload_test::Random random(2190);
    for (int round = 0; round < 2000; ++round) {
        RtpH263aHeader sent, before;
        for (const FieldSpec &field : kFields) {
            sent.*field.member = random();
            before.*field.member = random();
        }
        sent.f &= 1;
        sent.p &= 1;
        SendBuffer send;
        rtpH263aPack(send.bytes, 0, &send.info, &sent);
        send.info.length = SendBuffer::kMediaOffset;
        RtpH263aHeader received = before;
        ASSERT_EQ(rtpH263aUnpack(send.bytes, 0, &send.info, &received), 0);
        ASSERT_EQ(send.info.dataOffset, SendBuffer::kMediaOffset);
        expectUnpacked(received, sent, before);
        if (HasFailure()) FAIL() << "round " << round << " f " << sent.f << " p " << sent.p;
    }
}

}  // namespace
