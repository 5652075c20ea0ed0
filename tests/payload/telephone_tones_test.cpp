// The tone payload: its size follows the number of frequencies, the received
// count follows the bytes really behind the tone head, and no index the
// reader accepts reaches past the packet.
#include <gtest/gtest.h>

#include "payload_fixture.h"

namespace {

using payload_test::ExactPacket;
using payload_test::kFiller;
using payload_test::mask;
using payload_test::SendBuffer;
using payload_test::withRtpHeader;

// `wire` runs from the new offset to the media, so it includes a slot the packer skipped, given as
// the filler bytes expected to remain there.
struct TonesCase {
    const char *name;
    uint16_t modulation;
    uint32_t t;
    uint8_t volume;
    uint32_t duration;
    std::vector<uint16_t> frequencies;
    std::vector<uint8_t> wire;
};

// The 9-bit modulation straddles two bytes: its upper eight bits fill the first and its lowest is
// the top bit of the second, followed by T and the 6-bit volume. Modulation 88 thus gives 0x2C
// with a clear top bit, and modulation 1 with volume 10 gives 0x00, 0x8A. Frequencies keep 12
// bits, so 5000 becomes 904, or 0x0388.
const TonesCase kTonesCases[] = {
    {"no frequency", 1, 0, 10, 160, {}, {0x00, 0x8A, 0x00, 0xA0}},
    // An odd list ends in a slot the packer does not write.
    {"one frequency", 0, 1, 63, 0xFFFF, {941}, {0x00, 0x7F, 0xFF, 0xFF, 0x03, 0xAD, kFiller, kFiller}},
    // Modulation 600 goes out as 88, frequency 5000 as 904, t 2 as 0, volume 64 as 0.
    {"fields cut to their widths", 600, 2, 64, 0x10140, {5000, 941},
     {0x2C, 0x00, 0x01, 0x40, 0x03, 0x88, 0x03, 0xAD}},
    {"three frequencies", 0x1FF, 3, 1, 1, {350, 440, 4095},
     {0xFF, 0xC1, 0x00, 0x01, 0x01, 0x5E, 0x01, 0xB8, 0x0F, 0xFF, kFiller, kFiller}},
};

TEST(TelephoneTones, PacksFourBytesAndOneSlotPerFrequencyToAWholeWord) {
    for (const TonesCase &c : kTonesCases) {
        SCOPED_TRACE(c.name);
        SendBuffer send;
        // The record holds a bare pointer to this list, so the vector must stay alive and
        // unresized until the pack call returns.
        std::vector<uint16_t> frequencies = c.frequencies;
        RtpDtmfTones tones{c.modulation, c.t, c.volume, c.duration, frequencies.data(),
                           static_cast<uint32_t>(frequencies.size())};
        EXPECT_EQ(rtpDtmfTonesPack(send.bytes, 0, &send.info, &tones), 0);
        // Four bytes plus two per frequency, rounded up to a multiple of four: none gives 36, one
        // or two give 32, three give 28.
        EXPECT_EQ(send.info.dataOffset, SendBuffer::kMediaOffset - static_cast<int32_t>(c.wire.size()));
        EXPECT_EQ(send.header(), c.wire);
        // This looks outside the header area alone; a write to the skipped slot is caught by the
        // filler in `wire` above.
        EXPECT_TRUE(send.restUntouched());
        EXPECT_EQ(send.info.payloadType, 96);
        EXPECT_EQ(send.info.length, 777);
    }
}

TEST(TelephoneTones, UnpacksTheHeadAndCountsTheSlotsBehindIt) {
    // Two frequencies behind a plain RTP header, the slots' reserved bits set.
    ExactPacket packet(withRtpHeader({0x2C, 0x4A, 0x01, 0x40, 0xF3, 0x88, 0x03, 0xAD}));
    RtpPacketInfo info = packet.received();
    RtpDtmfTones tones{};
    // In the second byte, 0x4A, the top bit is clear, T is 1 and the volume is 10. The first slot,
    // 0xF388, has its four upper bits set to show that the reader drops them.
    EXPECT_EQ(rtpDtmfTonesUnpack(packet.data(), 0, &info, &tones), 0);
    EXPECT_EQ(tones.modulation, 88);
    EXPECT_EQ(tones.t, 1u);
    EXPECT_EQ(tones.volume, 10);
    EXPECT_EQ(tones.duration, 0x140u);
    EXPECT_EQ(tones.count, 2u);
    EXPECT_EQ(info.length, 2) << "the count replaces the byte count";
    EXPECT_EQ(info.dataOffset, 16);

    uint16_t frequency = 0;
    // The reader relies on the offset and count that the unpacker left in `info`, so it must run
    // after it and with the same info. Slot k begins at offset 16 + 2k.
    EXPECT_EQ(rtpDtmfTonesGetByIndex(packet.data(), 0, &info, &tones, &frequency), 0);
    EXPECT_EQ(frequency, 904) << "reserved bits are dropped";
    EXPECT_EQ(rtpDtmfTonesGetByIndex(packet.data(), 1, &info, &tones, &frequency), 0);
    EXPECT_EQ(frequency, 941);
    // A value no slot holds shows that a refused read leaves the output alone.
    frequency = 1234;
    EXPECT_EQ(rtpDtmfTonesGetByIndex(packet.data(), 2, &info, &tones, &frequency), RTP_ERROR_OUT_OF_RANGE);
    EXPECT_EQ(frequency, 1234);
}

TEST(TelephoneTones, CountFollowsTheBytesBehindTheHeadWhateverTheRtpHeaderHeld) {
    struct Row {
        const char *name;
        int32_t rtpHeaderBytes;  // where the RTP read left dataOffset
        int32_t slotBytes;       // bytes behind the tone head
        uint32_t count;
    };
    // The count is the bytes left behind the 4-byte head, divided by two and rounded down, so 5
    // bytes make 2 slots. The RTP header's size must drop out: fifteen CSRCs put the offset at 12
    // + 15 * 4 = 72, and the 2 bytes behind the head still make one slot.
    const Row rows[] = {
        {"one frequency and its completing slot", 12, 4, 2},
        {"head only", 12, 0, 0},
        {"an odd byte at the end is no slot", 12, 5, 2},
        {"one CSRC in front", 16, 4, 2},
        {"fifteen CSRCs in front", 72, 2, 1},
        {"an extension in front", 24, 8, 4},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // The RTP header is plain filler, since the unpacker is told where the payload starts
        // through dataOffset.
        std::vector<uint8_t> bytes(static_cast<size_t>(row.rtpHeaderBytes), 0x80);
        bytes.insert(bytes.end(), {0x00, 0x0A, 0x00, 0xA0});
        for (int32_t k = 0; k < row.slotBytes; ++k) bytes.push_back(static_cast<uint8_t>(0x01 + k));
        ExactPacket packet(bytes);
        RtpPacketInfo info = packet.received(row.rtpHeaderBytes);
        RtpDtmfTones tones{};
        ASSERT_EQ(rtpDtmfTonesUnpack(packet.data(), 0, &info, &tones), 0);
        EXPECT_EQ(tones.count, row.count);
        EXPECT_EQ(info.length, static_cast<int32_t>(row.count));
        EXPECT_EQ(info.dataOffset, row.rtpHeaderBytes + 4);
        // Every accepted index lies inside the exactly sized packet.
        uint16_t frequency = 0;
        for (uint32_t index = 0; index < row.count; ++index) {
            EXPECT_EQ(rtpDtmfTonesGetByIndex(packet.data(), index, &info, &tones, &frequency), 0);
        }
        // The count itself is the first index past the last slot.
        EXPECT_EQ(rtpDtmfTonesGetByIndex(packet.data(), row.count, &info, &tones, &frequency),
                  RTP_ERROR_OUT_OF_RANGE);
    }
}

TEST(TelephoneTones, ACountRaisedInTheRecordAloneReachesNoFurther) {
    ExactPacket packet(withRtpHeader({0x00, 0x0A, 0x00, 0xA0, 0x01, 0xB8}));
    RtpPacketInfo info = packet.received();
    RtpDtmfTones tones{};
    ASSERT_EQ(rtpDtmfTonesUnpack(packet.data(), 0, &info, &tones), 0);
    ASSERT_EQ(tones.count, 1u);
    // The record belongs to the application, which may change it. The reader must also respect
    // info.length, still 1 here, or index 1 would read behind the 18-byte packet.
    tones.count = 1000;
    uint16_t frequency = 7;
    EXPECT_EQ(rtpDtmfTonesGetByIndex(packet.data(), 1, &info, &tones, &frequency), RTP_ERROR_OUT_OF_RANGE);
    EXPECT_EQ(frequency, 7);
    // The inflated count does not spoil a valid index: slot 0 holds 0x01B8, which is 440.
    EXPECT_EQ(rtpDtmfTonesGetByIndex(packet.data(), 0, &info, &tones, &frequency), 0);
    EXPECT_EQ(frequency, 440);
}

TEST(TelephoneTones, RoundTripGivesEveryFieldCutToItsWidth) {
    payload_test::Random random(2834);
    for (int round = 0; round < 1000; ++round) {
        // Lists of 0 to 8 frequencies cover odd and even lengths; the longest takes 4 + 16 = 20
        // bytes, well within the 40 in front of the media.
        std::vector<uint16_t> frequencies(random() % 9);
        for (uint16_t &frequency : frequencies) frequency = static_cast<uint16_t>(random());
        RtpDtmfTones sent{static_cast<uint16_t>(random()), random(), static_cast<uint8_t>(random()), random(),
                          frequencies.data(), static_cast<uint32_t>(frequencies.size())};
        SendBuffer send;
        rtpDtmfTonesPack(send.bytes, 0, &send.info, &sent);
        // The slot count is worked out from the bytes up to length, so media behind the list would
        // be counted as frequencies.
        send.info.length = SendBuffer::kMediaOffset;  // no media behind the list

        RtpDtmfTones received{};
        ASSERT_EQ(rtpDtmfTonesUnpack(send.bytes, 0, &send.info, &received), 0);
        EXPECT_EQ(received.modulation, mask(sent.modulation, 9));
        EXPECT_EQ(received.t, mask(sent.t, 1));
        EXPECT_EQ(received.volume, mask(sent.volume, 6));
        EXPECT_EQ(received.duration, mask(sent.duration, 16));
        // The completing slot is counted too, because the receiver cannot tell it from a real one:
        // 3 frequencies come back as 4 slots, 2 as 2 and 0 as 0.
        EXPECT_EQ(received.count, (sent.count + 1) / 2 * 2);
        for (uint32_t k = 0; k < received.count; ++k) {
            uint16_t frequency = 0;
            ASSERT_EQ(rtpDtmfTonesGetByIndex(send.bytes, k, &send.info, &received, &frequency), 0);
            // The slot behind an odd list was not written, so it reads back what the buffer held
            // before: 0xEEEE cut to 12 bits, which is 0xEEE.
            const uint32_t expected = k < sent.count ? mask(frequencies[k], 12) : mask(kFiller << 8 | kFiller, 12);
            EXPECT_EQ(frequency, expected) << "slot " << k;
        }
        if (HasFailure()) FAIL() << "round " << round;
    }
}

}  // namespace
