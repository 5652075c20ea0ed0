// The fixed header written by rtpPack and parsed by rtpUnpack, byte by byte.
#include <cstring>
#include <string>
#include <vector>

#include "wire/header_words.h"
#include "rtp_test_support.h"

namespace {

// Packs headers through an open session and compares the bytes, then parses hand-built datagrams
// with no session at all. On the packing side the caller leaves 12 free bytes in front of the
// media, and rtpPack fills them, moves dataOffset back and takes the next sequence number from the
// session or the info. On the parsing side rtpUnpack expects the first three words already in host
// order, so each wire packet goes through asReceived first. It then converts CSRCs and the
// extension header in the buffer itself, which is why a buffer can be parsed only once.
class RtpHeaderTest : public RtpLoopbackTest {
protected:
    void SetUp() override {
        RtpLoopbackTest::SetUp();
        // Opened after the base set-up and closed before the base tear-down, so the session lives
        // wholly inside what the base fixture provides.
        session_ = rtpOpen(0, 0, 0);
        ASSERT_NE(session_, nullptr);
    }
    void TearDown() override {
        rtpClose(session_);
        RtpLoopbackTest::TearDown();
    }

    // Packs 4 bytes of media placed at offset 12 of buffer_; returns the header.
    std::vector<uint8_t> pack(RtpPacketInfo &info) {
        // Set on every call, because rtpPack moves the offset to the start of the header; a second
        // pack from offset 0 would have no room in front of the media.
        info.dataOffset = 12;
        // 16 is where the media ends in the buffer, counted from the buffer's start, and not the
        // size of the media: 12 + 4.
        EXPECT_EQ(rtpPack(session_, buffer_, 16, &info), 0);
        return std::vector<uint8_t>(buffer_, buffer_ + 12);
    }

    RtpSessionHandle session_ = nullptr;
    // Zeroed so that a stray write in front of the header can be seen.
    uint8_t buffer_[64] = {};
};

std::vector<uint8_t> bigEndian(uint32_t value) {
    return {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 8),
            static_cast<uint8_t>(value)};
}

TEST_F(RtpHeaderTest, PackWritesTheFixedHeaderInFrontOfTheMedia) {
    session_->sequenceNumber = 5;
    std::memset(buffer_ + 12, 0xEE, 4);
    RtpPacketInfo info{};
    info.marker = 1;
    info.payloadType = 18;
    info.timestamp = 160;
    info.sequenceNumber = 999;  // ignored without rtpUseSequenceNumber, then overwritten

    // 0x92 is the marker bit 0x80 together with payload type 18 (0x12), and 0xA0 is the timestamp
    // 160. The SSRC is appended from the session, since the test does not choose it.
    std::vector<uint8_t> expected = {0x80, 0x92, 0x00, 0x05, 0x00, 0x00, 0x00, 0xA0};
    const std::vector<uint8_t> ssrc = bigEndian(rtpGetSSRC(session_));
    expected.insert(expected.end(), ssrc.begin(), ssrc.end());
    EXPECT_EQ(pack(info), expected);
    EXPECT_EQ(info.dataOffset, 0);
    EXPECT_EQ(info.length, 16);
    EXPECT_EQ(info.sequenceNumber, 5);
    EXPECT_EQ(std::vector<uint8_t>(buffer_ + 12, buffer_ + 16), std::vector<uint8_t>(4, 0xEE)) << "media moved";

    // The session's number went up to 6 after the first packet. The 5 left in info by that packet
    // is not read back, only overwritten.
    EXPECT_EQ(pack(info)[3], 6);
    EXPECT_EQ(info.sequenceNumber, 6);
}

TEST_F(RtpHeaderTest, PackGoesInFrontOfWhatThePayloadPackerWrote) {
    // A payload header of 4 bytes at 16, media at 20: the RTP header lands at 4.
    RtpPacketInfo info{};
    info.dataOffset = 16;
    ASSERT_EQ(rtpPack(session_, buffer_, 24, &info), 0);
    EXPECT_EQ(info.dataOffset, 4);
    // The length runs from the new offset to the end of the media, 24 - 4, and so includes the 12
    // header bytes.
    EXPECT_EQ(info.length, 20);
    EXPECT_EQ(buffer_[4], 0x80);
    EXPECT_EQ(buffer_[0], 0) << "nothing written in front of the header";
}

struct MaskCase {
    uint32_t marker;
    uint8_t payloadType;
    uint8_t byte1;
};

// Named in test output by what it covers.
void PrintTo(const MaskCase &c, std::ostream *out) { *out << "marker " << c.marker << ", payload type " << int{c.payloadType}; }

// The parameter interface is added to the existing fixture, so that each case gets an open session
// and pack().
class RtpHeaderMaskTest : public RtpHeaderTest, public ::testing::WithParamInterface<MaskCase> {};

// Payload type 200 is sent as 200 & 0x7F = 72, and 128 as 0 without spilling into the marker bit.
// Marker 2 and 0xFFFFFFFE have a clear low bit and send none, so a nonzero marker is not enough to
// set it.
TEST_P(RtpHeaderMaskTest, OnlyTheMarkersLowBitAndSevenPayloadTypeBitsAreSent) {
    // Two different bytes, so that a swapped byte order would show.
    session_->sequenceNumber = 0x1234;
    RtpPacketInfo info{};
    info.marker = GetParam().marker;
    info.payloadType = GetParam().payloadType;
    const std::vector<uint8_t> header = pack(info);
    EXPECT_EQ(header[0], 0x80) << "version 2, no padding, extension or CSRC";
    EXPECT_EQ(header[1], GetParam().byte1);
    EXPECT_EQ(header[2], 0x12);
    EXPECT_EQ(header[3], 0x34);
}

INSTANTIATE_TEST_SUITE_P(Fields, RtpHeaderMaskTest,
                         ::testing::Values(MaskCase{0, 0, 0x00}, MaskCase{1, 0, 0x80}, MaskCase{2, 0, 0x00},
                                           MaskCase{3, 0, 0x80}, MaskCase{0xFFFFFFFE, 0, 0x00},
                                           MaskCase{0, 200, 72}, MaskCase{0, 128, 0x00}, MaskCase{1, 255, 0xFF},
                                           MaskCase{0, 127, 0x7F}));

TEST_F(RtpHeaderTest, SequenceNumberWrapsFrom65535ToZero) {
    session_->sequenceNumber = 65535;
    RtpPacketInfo info{};
    EXPECT_EQ(pack(info)[2], 0xFF);
    EXPECT_EQ(info.sequenceNumber, 65535);
    const std::vector<uint8_t> next = pack(info);
    EXPECT_EQ(next[2], 0);
    EXPECT_EQ(next[3], 0);
    EXPECT_EQ(info.sequenceNumber, 0);
}

TEST_F(RtpHeaderTest, UseSequenceNumberTakesTheNumberFromTheInfo) {
    session_->sequenceNumber = 10;
    // From here on the info supplies the number and the session's 10 is not used. The caller must
    // advance it, because rtpPack leaves it as it was.
    rtpUseSequenceNumber(session_);
    RtpPacketInfo info{};
    info.sequenceNumber = 0xABCD;
    EXPECT_EQ(pack(info)[3], 0xCD);
    EXPECT_EQ(pack(info)[3], 0xCD) << "the same unchanged info sends the same number again";
    EXPECT_EQ(info.sequenceNumber, 0xABCD);
    info.sequenceNumber = 7;
    EXPECT_EQ(pack(info)[3], 7);
}

// A received packet as rtpRead hands it to rtpUnpack: the fixed header's
// three words already in host order, length the datagram's size.
std::vector<uint8_t> asReceived(std::vector<uint8_t> packet) {
    // Only whole words are converted: an 11-byte packet has two of them swapped and its last 3
    // bytes left alone, so nothing past the end is read or written.
    for (int32_t word = 0; word < 3 && 4 * word + 4 <= static_cast<int32_t>(packet.size()); ++word)
        storeWord(packet.data(), word, QelConvertHostToNetwork32(loadWord(packet.data(), word)));
    return packet;
}

struct UnpackCase {
    std::string name;
    std::vector<uint8_t> packet;  // on the wire
    int32_t result;
    // Where the payload starts. A refused CSRC list or extension leaves 12, even when valid CSRCs
    // came before the extension; refused padding leaves the offset behind the headers already
    // accepted, such as 20 after two CSRCs.
    int32_t dataOffset;
    // Counted from the start of the packet, headers included and padding taken off; a refused
    // packet keeps the datagram's size.
    int32_t length;
};

// Named in test output by what it covers.
void PrintTo(const UnpackCase &c, std::ostream *out) { *out << c.name; }

std::vector<uint8_t> bytes(size_t count, uint8_t value = 0x55) { return std::vector<uint8_t>(count, value); }

std::vector<uint8_t> join(std::vector<uint8_t> first, const std::vector<uint8_t> &second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

// Header, then `rest`, then a last byte of `count` (the padding count).
std::vector<uint8_t> padded(uint8_t byte0, size_t restBytes, uint8_t count) {
    std::vector<uint8_t> packet = rtpPacket(byte0, 0, 1, 2, 3, bytes(restBytes));
    // The count includes this byte itself. padded(0xA0, 7, 4) has 12 + 7 + 1 = 20 bytes, and
    // taking off 4 leaves 16.
    packet.push_back(count);
    return packet;
}

// The second half of the first word is the length in words and does not count that word, so 1
// stands for 8 bytes in all.
const std::vector<uint8_t> kExtensionOfOneWord = {0xBE, 0xDE, 0x00, 0x01, 1, 2, 3, 4};
const std::vector<uint8_t> kTwoCsrcs = {0, 0, 0, 0x0A, 0, 0, 0, 0x0B};

// In the first byte, 0x20 flags padding, 0x10 an extension, and the low four bits count CSRCs:
// 0x92 with two CSRCs and a one-word extension puts the payload at 12 + 8 + 8 = 28. Padding may
// use up everything behind the headers but no more: of 16 bytes a count of 4 leaves 12, while 5
// would leave 11 and is refused.
const UnpackCase kUnpackCases[] = {
    {"FixedHeaderOnly", rtpPacket(0x80, 0, 1, 2, 3), 0, 12, 12},
    {"MediaAfterTheHeader", rtpPacket(0x80, 0, 1, 2, 3, bytes(160)), 0, 12, 172},
    {"VersionZeroParsedAlike", rtpPacket(0x00, 0, 1, 2, 3, bytes(4)), 0, 12, 16},
    {"TwoCsrcs", rtpPacket(0x82, 0, 1, 2, 3, join(kTwoCsrcs, bytes(4))), 0, 20, 24},
    {"TwoCsrcsAndAnExtensionOfOneWord", rtpPacket(0x92, 0, 1, 2, 3, join(kTwoCsrcs, kExtensionOfOneWord)), 0,
     28, 28},
    {"EmptyExtension", rtpPacket(0x90, 0, 1, 2, 3, {0, 0, 0, 0}), 0, 16, 16},
    {"ExtensionPastTheEnd", rtpPacket(0x90, 0, 1, 2, 3, {0xBE, 0xDE, 0x00, 0x02, 1, 2, 3, 4}), -1, 12, 20},
    {"ExtensionHeaderPastTheEnd", rtpPacket(0x90, 0, 1, 2, 3, {0xBE, 0xDE}), -1, 12, 14},
    {"ExtensionHeaderMissing", rtpPacket(0x90, 0, 1, 2, 3), -1, 12, 12},
    {"CsrcListPastTheEnd", rtpPacket(0x8F, 0, 1, 2, 3, kTwoCsrcs), -1, 12, 20},
    {"CsrcListCutInAWord", rtpPacket(0x82, 0, 1, 2, 3, {0, 0, 0, 1, 0, 0}), -1, 12, 18},
    {"ExtensionBehindCsrcsPastTheEnd", rtpPacket(0x92, 0, 1, 2, 3, kTwoCsrcs), -1, 12, 20},
    {"PaddingOfFour", padded(0xA0, 7, 4), 0, 12, 16},
    {"PaddingOfTwoHundred", padded(0xA0, 227, 200), 0, 12, 40},
    {"PaddingOfZeroRemovesNothing", padded(0xA0, 3, 0), 0, 12, 16},
    {"PaddingOfAllAfterTheHeaders", padded(0xA0, 3, 4), 0, 12, 12},
    {"PaddingIntoTheHeaders", padded(0xA0, 3, 5), -1, 12, 16},
    {"PaddingIntoTheCsrcList", join(rtpPacket(0xA2, 0, 1, 2, 3, kTwoCsrcs), {0, 0, 0, 5}), -1, 20, 24},
    {"PaddingAfterCsrcsAndExtension",
     join(rtpPacket(0xB2, 0, 1, 2, 3, join(kTwoCsrcs, kExtensionOfOneWord)), {9, 9, 0, 4}), 0, 28, 28},
    {"LastByteIsMediaWithoutThePaddingFlag", padded(0x80, 3, 4), 0, 12, 16},
};

class RtpUnpackTest : public ::testing::TestWithParam<UnpackCase> {};

TEST_P(RtpUnpackTest, ParsesHeadersWithinTheDatagram) {
    const UnpackCase &c = GetParam();
    // Exactly the datagram's bytes, so that a read past it is caught.
    std::vector<uint8_t> packet = asReceived(c.packet);
    RtpPacketInfo info{};
    info.length = static_cast<int32_t>(packet.size());
    // A value no parse produces, so an offset that was not written would show.
    info.dataOffset = -77;
    EXPECT_EQ(rtpUnpack(nullptr, packet.data(), 0, &info), c.result);
    EXPECT_EQ(info.dataOffset, c.dataOffset);
    EXPECT_EQ(info.length, c.length);
    // The fixed fields are filled in for refused packets too, so a caller has to go by the result
    // and not by the fields.
    EXPECT_EQ(info.sequenceNumber, 1);
    EXPECT_EQ(info.timestamp, 2u);
    EXPECT_EQ(info.ssrc, 3u);
}

INSTANTIATE_TEST_SUITE_P(Packets, RtpUnpackTest, ::testing::ValuesIn(kUnpackCases),
                         [](const ::testing::TestParamInfo<UnpackCase> &param) { return param.param.name; });

TEST(RtpUnpack, ReadsMarkerAndPayloadType) {
    struct {
        uint8_t byte1;
        uint32_t marker;
        uint8_t payloadType;
    } const cases[] = {{0x00, 0, 0}, {0x80, 1, 0}, {0x48, 0, 72}, {0xFF, 1, 127}, {0x12, 0, 18}};
    for (const auto &c : cases) {
        std::vector<uint8_t> packet = asReceived(rtpPacket(0x80, c.byte1, 0xFFFF, 0xDEADBEEF, 0x01020304));
        RtpPacketInfo info{};
        info.length = 12;
        ASSERT_EQ(rtpUnpack(nullptr, packet.data(), 0, &info), 0);
        EXPECT_EQ(info.marker, c.marker) << "byte 1 " << int{c.byte1};
        EXPECT_EQ(info.payloadType, c.payloadType) << "byte 1 " << int{c.byte1};
        EXPECT_EQ(info.sequenceNumber, 0xFFFF);
        EXPECT_EQ(info.timestamp, 0xDEADBEEFu);
        EXPECT_EQ(info.ssrc, 0x01020304u);
    }
}

// One byte short of the fixed header. The values put into info beforehand must survive, unlike
// with longer packets, where a refusal still fills the fixed fields.
TEST(RtpUnpack, ShortPacketWritesNothing) {
    std::vector<uint8_t> packet = asReceived(bytes(11, 0x80));
    RtpPacketInfo info{};
    info.length = 11;
    info.dataOffset = -77;
    info.timestamp = 42;
    EXPECT_EQ(rtpUnpack(nullptr, packet.data(), 0, &info), RTP_ERROR);
    EXPECT_EQ(info.dataOffset, -77);
    EXPECT_EQ(info.timestamp, 42u);
    EXPECT_EQ(info.length, 11);
}

TEST(RtpUnpack, ConvertsCsrcsAndTheExtensionHeaderInPlaceAndASecondPassSwapsThemBack) {
    const std::vector<uint8_t> wire = rtpPacket(0x92, 0, 1, 2, 3, join(kTwoCsrcs, kExtensionOfOneWord));
    std::vector<uint8_t> packet = asReceived(wire);
    RtpPacketInfo info{};
    info.length = static_cast<int32_t>(packet.size());
    ASSERT_EQ(rtpUnpack(nullptr, packet.data(), 0, &info), 0);
    // Words 3 and 4 are the CSRCs and word 5 the extension header, now readable as host integers.
    EXPECT_EQ(loadWord(packet.data(), 3), 0x0Au);
    EXPECT_EQ(loadWord(packet.data(), 4), 0x0Bu);
    EXPECT_EQ(loadWord(packet.data(), 5), 0xBEDE0001u);
    EXPECT_EQ(std::vector<uint8_t>(packet.begin() + 24, packet.end()), std::vector<uint8_t>({1, 2, 3, 4}))
        << "extension data stays in network order";

    // A buffer is parsed once: the second pass reads the extension length
    // from the word it swapped back (0x0100 words) and refuses the packet.
    info.length = static_cast<int32_t>(packet.size());
    EXPECT_EQ(rtpUnpack(nullptr, packet.data(), 0, &info), RTP_ERROR);
    // The comparison starts at 12 because asReceived, not rtpUnpack, converted the fixed header,
    // so those bytes are not swapped back.
    EXPECT_EQ(std::vector<uint8_t>(packet.begin() + 12, packet.end()),
              std::vector<uint8_t>(wire.begin() + 12, wire.end()));
}

TEST(RtpUnpack, RefusedHeadersLeaveTheBytesPastTheFixedHeaderAlone) {
    // CC says 15 words; the datagram holds two, and the caller's buffer has
    // room beyond them that must not be touched either.
    const std::vector<uint8_t> wire = rtpPacket(0x9F, 0, 1, 2, 3, kTwoCsrcs);
    std::vector<uint8_t> buffer = asReceived(wire);
    buffer.resize(128, 0xA5);
    const std::vector<uint8_t> before = buffer;
    RtpPacketInfo info{};
    info.length = static_cast<int32_t>(wire.size());
    // The buffer size passed is 128, and 15 CSRCs would fit in it with 12 + 60 = 72 bytes. The
    // datagram's 20 bytes in info.length are the limit that counts, and the check comes before any
    // word is converted.
    EXPECT_EQ(rtpUnpack(nullptr, buffer.data(), static_cast<int32_t>(buffer.size()), &info), RTP_ERROR);
    EXPECT_EQ(info.dataOffset, 12);
    EXPECT_EQ(buffer, before);
}

}  // namespace
