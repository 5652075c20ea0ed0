// Audio formats: packing only stamps the static payload type, unpacking
// changes nothing, and every format reports the room its headers need.
#include <gtest/gtest.h>

#include "payload_fixture.h"

namespace {

using payload_test::SendBuffer;

using Codec = int32_t (*)(void *, int32_t, RtpPacketInfo *, void *);

// The six audio formats share one codec signature, so a table of packers, unpackers and expected
// payload types lets the same two tests run over them in a loop. Packing must change the type in
// the packet info and nothing else, and unpacking must change neither info nor bytes. A third test
// checks a separate table of header lengths, which also takes in video and telephone event
// formats.
struct AudioFormat {
    const char *name;
    Codec pack;
    Codec unpack;
    uint8_t payloadType;
};

const AudioFormat kAudioFormats[] = {
    {"PCMU", rtpPCMUPack, rtpPCMUUnpack, 0},   {"G.723.1", rtpG7231Pack, rtpG7231Unpack, 4},
    {"PCMA", rtpPCMAPack, rtpPCMAUnpack, 8},   {"G.722", rtpG722Pack, rtpG722Unpack, 9},
    {"G.728", rtpG728Pack, rtpG728Unpack, 15}, {"G.729", rtpG729Pack, rtpG729Unpack, 18},
};

TEST(AudioPayload, PackersStampOnlyTheStaticPayloadType) {
    // One info through every packer in turn: each leaves its own type, the
    // type of the packer before it does not survive.
    SendBuffer send;
    send.info.marker = 1;
    send.info.timestamp = 160;
    for (const AudioFormat &format : kAudioFormats) {
        SCOPED_TRACE(format.name);
        EXPECT_EQ(format.pack(send.bytes, 99, &send.info, nullptr), 0);
        EXPECT_EQ(send.info.payloadType, format.payloadType);
        EXPECT_EQ(send.info.dataOffset, SendBuffer::kMediaOffset);
        // The 777 is what SendBuffer's info came with. The size of 99 passed to the packer must
        // not replace it.
        EXPECT_EQ(send.info.length, 777);
        EXPECT_EQ(send.info.marker, 1u);
        EXPECT_EQ(send.info.timestamp, 160u);
        EXPECT_TRUE(send.restUntouched());
    }
}

TEST(AudioPayload, UnpackersLeaveAnyPacketAsTheReadLeftIt) {
    uint8_t packet[12];
    std::memset(packet, 0x5A, sizeof packet);
    for (const AudioFormat &format : kAudioFormats) {
        SCOPED_TRACE(format.name);
        // A header-only packet of another format's type.
        RtpPacketInfo info{};
        // None of the six formats has type 31, so an unpacker that rewrote the type would show.
        // With offset and length both 12 the packet has no media, which must still return 0.
        info.payloadType = 31;
        info.dataOffset = 12;
        info.length = 12;
        EXPECT_EQ(format.unpack(packet, 12, &info, nullptr), 0);
        EXPECT_EQ(info.payloadType, 31);
        EXPECT_EQ(info.dataOffset, 12);
        EXPECT_EQ(info.length, 12);
        for (uint8_t byte : packet) EXPECT_EQ(byte, 0x5A);
    }
}

TEST(AudioPayload, HeaderLengthsCoverTheRtpHeaderAndTheLargestPayloadHeader) {
    struct Row {
        const char *name;
        int32_t (*headerLength)(void);
        int32_t expected;
    };
    // The payload header's largest size is added to the 12 bytes of the RTP header: 4 more give
    // 16, 12 more give 24, and plain audio adds none.
    const Row rows[] = {
        {"PCMU", rtpPCMUGetHeaderLength, 12},   {"PCMA", rtpPCMAGetHeaderLength, 12},
        {"G.722", rtpG722GetHeaderLength, 12},  {"G.728", rtpG728GetHeaderLength, 12},
        {"G.729", rtpG729GetHeaderLength, 12},  {"G.723.1", rtpG7231GetHeaderLength, 12},
        {"H.261", rtpH261GetHeaderLength, 16},  {"H.263", rtpH263GetHeaderLength, 24},
        {"H.263 RFC 2190", rtpH263aGetHeaderLength, 24}, {"telephone event", rtpDtmfEventGetHeaderLength, 16},
    };
    for (const Row &row : rows) EXPECT_EQ(row.headerLength(), row.expected) << row.name;
}

}  // namespace
