// Packets too short for their payload header, and offsets that point
// outside the packet: every unpacker refuses them with RTP_ERROR, reads no
// byte outside the packet (each sits in a heap block of exactly its size,
// so AddressSanitizer sees any stray read), and leaves the record, the
// offset and the buffer as they were.
#include <gtest/gtest.h>

#include <climits>

#include "payload_fixture.h"

namespace {

using payload_test::ExactPacket;

using Unpacker = int32_t (*)(void *buffer, RtpPacketInfo *info, void *record);

// The unpackers differ in their record type, so their pointers cannot share one table. Each
// instantiation fixes the record type and the function at compile time and leaves a plain function
// with the common Unpacker signature.
template <typename Record, int32_t (*Unpack)(void *, int32_t, RtpPacketInfo *, Record *)>
int32_t unpackAs(void *buffer, RtpPacketInfo *info, void *record) {
    // The cast trusts the caller: `record` must be large enough and suitably aligned for Record.
    return Unpack(buffer, 0, info, static_cast<Record *>(record));
}

// The whole header must be one the unpacker would accept at offset 12, so that in the offset test
// a refusal can come only from the altered offset or length.
struct Format {
    const char *name;
    Unpacker unpack;
    std::vector<uint8_t> wholeHeader;  // a complete header of this format
};

const Format kEvent{"event", unpackAs<RtpDtmfEvent, rtpDtmfEventUnpack>, {0x05, 0x8A, 0x03, 0x20}};
const Format kTones{"tones", unpackAs<RtpDtmfTones, rtpDtmfTonesUnpack>, {0x00, 0x8A, 0x00, 0xA0}};
const Format kH261{"H.261", unpackAs<RtpH261Header, rtpH261Unpack>, {0x76, 0x11, 0x28, 0x00}};
const Format kH263{"H.263", unpackAs<RtpH263Header, rtpH263Unpack>, {0x2B, 0x40, 0xA0, 0x00}};
const Format kH263a{"H.263 RFC 2190", unpackAs<RtpH263aHeader, rtpH263aUnpack>, {0x2B, 0x56, 0x00, 0x00}};
// Two bytes complete this message, whereas one with code 0x01 also needs a timeout byte. Its
// packet is therefore 14 bytes long behind the RTP header, against 16 for the other formats.
const Format kCamera{"camera control", unpackAs<RtpAnnexQMessage, rtpAnnexQMessageUnpack>, {0x02, 0xC9}};
// The offset test and the random test walk this list, so a new format is covered by them once it
// is added here. The short-packet test names its formats row by row.
const Format *const kFormats[] = {&kEvent, &kTones, &kH261, &kH263, &kH263a, &kCamera};

// Runs `format`'s unpacker on `packet` and checks that it refused the
// packet and changed nothing.
void expectRefused(const Format &format, ExactPacket &packet, RtpPacketInfo info) {
    // One raw block stands in for every record type, so it must be at least as large as the
    // biggest of them. The tone record holds a pointer, which is why plain byte alignment would
    // not do.
    alignas(8) uint8_t record[128];
    std::memset(record, 0x5A, sizeof record);
    // Both copies are taken before the call, since the unpacker works on the packet's own bytes
    // and on `info` through a pointer.
    const std::vector<uint8_t> bytesBefore = packet.contents();
    const RtpPacketInfo infoBefore = info;
    EXPECT_EQ(format.unpack(packet.data(), &info, record), RTP_ERROR);
    EXPECT_EQ(info.dataOffset, infoBefore.dataOffset);
    EXPECT_EQ(info.length, infoBefore.length);
    // ASSERT leaves this helper at the first changed byte instead of reporting up to 128 of them;
    // the buffer comparison below is then skipped.
    for (uint8_t byte : record) ASSERT_EQ(byte, 0x5A) << "the record was written";
    // The H.263 unpackers convert words in place, so they have to know that the whole header is
    // present before they convert the first word.
    EXPECT_EQ(packet.contents(), bytesBefore) << "the buffer was converted";
}

TEST(ShortPacket, EveryUnpackerRefusesAPacketTooShortForItsHeader) {
    struct Row {
        const Format *format;
        const char *name;
        std::vector<uint8_t> payload;  // behind a 12-byte RTP header
    };
    // The H.263 rows matter most, because the first word decides how many must follow. 0xAB has F
    // set and asks for 8 bytes, 0xEB has F and P set and asks for 12, so checking for four bytes
    // alone would let 4, 8 or 11 bytes through.
    const Row rows[] = {
        {&kEvent, "nothing behind the RTP header", {}},
        {&kEvent, "three bytes", {0x05, 0x8A, 0x03}},
        {&kTones, "three bytes", {0x00, 0x8A, 0x00}},
        {&kH261, "three bytes", {0x76, 0x11, 0x28}},
        {&kH263, "mode A, three bytes", {0x2B, 0x40, 0xA0}},
        {&kH263, "mode B, first word only", {0xAB, 0x5B, 0xB3, 0xC4}},
        {&kH263, "mode C, two words", {0xEB, 0x5B, 0xB3, 0xC4, 0x81, 0x42, 0x24, 0x18}},
        {&kH263, "mode C, one byte short", {0xEB, 0x5B, 0xB3, 0xC4, 0x81, 0x42, 0x24, 0x18, 0x00, 0x00, 0x15}},
        {&kH263a, "mode A, three bytes", {0x2B, 0x56, 0x00}},
        {&kH263a, "mode B, first word only", {0xAB, 0x5B, 0x9C, 0xB0}},
        {&kH263a, "mode C, two words", {0xEB, 0x5B, 0x9C, 0xB0, 0xBF, 0xF0, 0x92, 0x18}},
        {&kH263a, "mode C, one byte short", {0xEB, 0x5B, 0x9C, 0xB0, 0xBF, 0xF0, 0x92, 0x18, 0x00, 0x00, 0x15}},
        {&kCamera, "code byte only", {0x02}},
        {&kCamera, "START ACTION without its timeout byte", {0x01, 0xC9}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.format->name) + ": " + row.name);
        ExactPacket packet(payload_test::withRtpHeader(row.payload));
        expectRefused(*row.format, packet, packet.received());
    }
}

TEST(ShortPacket, EveryUnpackerRefusesAnOffsetOutsideThePacket) {
    struct Row {
        const char *name;
        int32_t dataOffset;
        int32_t lengthLessSize;  // info.length minus the packet's real size
    };
    // The extreme offsets catch checks that overflow: INT32_MAX - 1 plus a 4-byte header does not
    // fit an int32_t, and neither does a length of 16 minus INT32_MIN. Offset 16 is the exact end
    // for the four-byte headers and two past it for camera control. The last row keeps a good
    // offset but makes the length 16 - 1000 = -984.
    const Row rows[] = {
        {"offset in front of the buffer", -4, 0},
        {"offset at the end", 16, 0},
        {"offset far beyond the end", 4096, 0},
        {"offset near the largest value", INT32_MAX - 1, 0},
        {"offset at the most negative value", INT32_MIN, 0},
        {"negative length", 12, -1000},
    };
    for (const Format *format : kFormats) {
        for (const Row &row : rows) {
            SCOPED_TRACE(std::string(format->name) + ": " + row.name);
            ExactPacket packet(payload_test::withRtpHeader(format->wholeHeader));
            RtpPacketInfo info = packet.received();
            info.dataOffset = row.dataOffset;
            info.length += row.lengthLessSize;
            expectRefused(*format, packet, info);
        }
    }
}

TEST(ShortPacket, RandomBytesAreParsedInsideThePacketOrRefusedUntouched) {
    payload_test::Random random(1);
    for (const Format *format : kFormats) {
        SCOPED_TRACE(format->name);
        for (int round = 0; round < 3000; ++round) {
            std::vector<uint8_t> bytes(random() % 29);
            for (uint8_t &byte : bytes) byte = static_cast<uint8_t>(random());
            ExactPacket packet(bytes);
            // Sizes run from 0 to 28 and offsets from -2 to 30, so offsets in front of the packet,
            // inside it, at its end and beyond it all come up.
            RtpPacketInfo info = packet.received(static_cast<int32_t>(random() % 33) - 2);
            const RtpPacketInfo before = info;
            alignas(8) uint8_t record[128];
            std::memset(record, 0x5A, sizeof record);
            const int32_t result = format->unpack(packet.data(), &info, record);
            if (result == 0) {
                // Moved past a header that lies wholly inside the packet.
                ASSERT_GT(info.dataOffset, before.dataOffset);
                // Equality is allowed, as a header may end exactly where the packet does. The
                // bytes are not compared on success because some unpackers convert them in place.
                ASSERT_LE(info.dataOffset, packet.size());
            } else {
                ASSERT_EQ(result, RTP_ERROR);
                ASSERT_EQ(info.dataOffset, before.dataOffset);
                ASSERT_EQ(packet.contents(), bytes);
            }
        }
    }
}

TEST(ShortPacket, TheToneReaderRefusesEveryIndexWhenThePacketHoldsNoSlot) {
    ExactPacket packet(payload_test::withRtpHeader({0x00, 0x8A, 0x00, 0xA0}));
    RtpPacketInfo info = packet.received();
    RtpDtmfTones tones{};
    ASSERT_EQ(rtpDtmfTonesUnpack(packet.data(), 0, &info, &tones), 0);
    EXPECT_EQ(tones.count, 0u);
    uint16_t frequency = 0;
    // The large indexes catch careless arithmetic: twice 0x7FFFFFFF does not fit an int32_t, and
    // 0xFFFFFFFF turns into -1 when taken as signed.
    for (uint32_t index : {0u, 1u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
        EXPECT_EQ(rtpDtmfTonesGetByIndex(packet.data(), index, &info, &tones, &frequency), RTP_ERROR_OUT_OF_RANGE);
    }
    // A negative offset or length, however the record's count was set.
    tones.count = 10;
    // After unpacking, length holds the number of slots. A -1 compared as unsigned would look like
    // a huge count, and the record's count of 10 would not stop index 0 either.
    RtpPacketInfo negativeLength = info;
    negativeLength.length = -1;
    EXPECT_EQ(rtpDtmfTonesGetByIndex(packet.data(), 0, &negativeLength, &tones, &frequency), RTP_ERROR_OUT_OF_RANGE);
    // Here both counts would admit index 0, so the refusal has to come from the offset, which
    // points two bytes in front of the buffer.
    RtpPacketInfo negativeOffset = info;
    negativeOffset.length = 10;
    negativeOffset.dataOffset = -2;
    EXPECT_EQ(rtpDtmfTonesGetByIndex(packet.data(), 0, &negativeOffset, &tones, &frequency), RTP_ERROR_OUT_OF_RANGE);
}

}  // namespace
