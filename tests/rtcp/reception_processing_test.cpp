// Processing received compound packets: what SR, RR, SDES and BYE change in
// the participant table, collisions, the compound walk and its -354, and the
// words turned to host order in place.
#include <cstdint>
#include <string>
#include <vector>

#include "report_fixture.h"

namespace rtcptest {
namespace {

using Bytes = std::vector<uint8_t>;

// The four bytes of each SSRC differ, so on a little-endian host a word left in network order
// cannot compare equal to its constant by chance.
constexpr uint32_t kPeer = 0x0A0B0C0D;
constexpr uint32_t kOther = 0x0E0F1011;

// The session's table holds 4 entries. FullTableLeavesAReportsSenderWithoutAnEntry depends on that
// number, and a test that names more than 4 sources would run into the limit.
class ReceptionProcessing : public SessionFixture {
protected:
    void SetUp() override {
        SessionFixture::SetUp();
        session = open("me@127.0.0.1", 4);
        ASSERT_NE(session, nullptr);
    }

    // `blocks` only sets the count and the length field: with 1 the header claims 6 + 6 = 12
    // words, but 28 bytes are written. The caller has to append that many report blocks itself, or
    // the packet overruns the datagram.
    static Wire sr(uint32_t sender, uint32_t seconds, uint32_t fraction, uint32_t blocks = 0) {
        Wire wire;
        wire.header(blocks, 200, 6 + 6 * blocks).word(sender).word(seconds).word(fraction).word(8000).word(50).word(8000);
        return wire;
    }

    // The return code is checked here, so a test that expects a source to be gone can call this
    // with the error code and ignore the result.
    RtcpSourceInfo info(uint32_t ssrc, int32_t expected = 0) {
        RtcpSourceInfo out{};
        EXPECT_EQ(rtcpGetSourceInfo(session, ssrc, &out), expected);
        return out;
    }

    RtcpSessionHandle session = nullptr;
};

TEST_F(ReceptionProcessing, SrThenSdesGiveTheSendersTimesCountsLsrArrivalAndCname) {
    Wire wire = sr(kPeer, 0xE4F92AC5, 0x12345678);
    wire.sdes(kPeer, 1, "peer@127.0.0.1");
    const uint64_t arrival = 0xAABBCCDD'EEFF0011ull;
    ASSERT_EQ(process(session, wire.bytes(), arrival), 0);

    const RtcpSourceInfo source = info(kPeer);
    EXPECT_EQ(source.senderInfo.valid, 1u);
    EXPECT_EQ(source.senderInfo.ntpMsw, 0xE4F92AC5u);
    EXPECT_EQ(source.senderInfo.ntpLsw, 0x12345678u);
    EXPECT_EQ(source.senderInfo.rtpTimestamp, 8000u);
    EXPECT_EQ(source.senderInfo.packetCount, 50u);
    EXPECT_EQ(source.senderInfo.octetCount, 8000u);
    // LSR is the middle 32 bits of the NTP time: the low half of the seconds, 0x2AC5, followed by
    // the high half of the fraction, 0x1234.
    EXPECT_EQ(source.reportToSource.lastSr, 0x2AC51234u);
    // The arrival time is cut the same way: the middle of 0xAABBCCDDEEFF0011 is 0xCCDDEEFF. Both
    // then count in 1/65536 second.
    EXPECT_EQ(entry(session, kPeer)->lastSrArrival, 0xCCDDEEFFu);
    EXPECT_STREQ(source.cname, "peer@127.0.0.1");
}

TEST_F(ReceptionProcessing, FirstReportBlockAboutUsIsKeptOthersAreNot) {
    Wire wire;
    // The length is one word for the sender's SSRC plus three blocks of 6 words. The third block
    // also names us but holds 0xFF throughout, so the checks below fail if the last match wins
    // instead of the first.
    wire.header(3, 201, 1 + 18)
        .word(kPeer)
        .reportBlock(kOther, 0x01000002, 3, 4, 5, 6)
        .reportBlock(kOwnSsrc, 0x1A00000B, 0x1000C, 13, 14, 15)
        .reportBlock(kOwnSsrc, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF);
    ASSERT_EQ(process(session, wire.bytes()), 0);
    const RtcpReportBlock &from = entry(session, kPeer)->reportFromSource;
    EXPECT_EQ(from.ssrc, kOwnSsrc);
    EXPECT_EQ(from.lossWord, 0x1A00000Bu);
    EXPECT_EQ(from.extendedHighestSeq, 0x1000Cu);
    EXPECT_EQ(from.jitter, 13u);
    EXPECT_EQ(from.lastSr, 14u);
    EXPECT_EQ(from.delaySinceLastSr, 15u);
    EXPECT_EQ(entry(session, kOther), nullptr) << "a block's subject gets no entry";

    const RtcpSourceInfo source = info(kPeer);
    // The loss word 0x1A00000B splits into its top 8 bits, 0x1A, and its low 24 bits, 0x0B.
    EXPECT_EQ(source.reportFromSource.fractionLost, 0x1Au);
    EXPECT_EQ(source.reportFromSource.cumulativeLost, 0x0Bu);
}

// In an SR the first block starts at byte 28, behind five words of sender information, while in an
// RR it starts at byte 8. Reading at the RR's offset would take the sender's times for a block.
TEST_F(ReceptionProcessing, SrBlocksStartAfterTheSenderInformation) {
    Wire wire = sr(kPeer, 1, 2, 1);
    wire.reportBlock(kOwnSsrc, 0x00FFFFFF, 99, 7, 0xBBBBCCCC, 65536);
    ASSERT_EQ(process(session, wire.bytes()), 0);
    const RtcpSourceInfo source = info(kPeer);
    EXPECT_EQ(source.reportFromSource.cumulativeLost, 0xFFFFFFu) << "-1 in 24 bits, not sign-extended";
    EXPECT_EQ(source.reportFromSource.extendedHighestSeq, 99u);
    EXPECT_EQ(source.reportFromSource.delaySinceLastSr, 65536u);
}

TEST_F(ReceptionProcessing, ReportFromOurOwnSsrcIsACollisionAndTheRestStillCounts) {
    // The entry has to exist before the datagram is processed, because the SDES that follows the
    // colliding RR creates none and its CNAME would be lost.
    hear(session, kOther);
    Wire wire;
    wire.header(1, 201, 7).word(kOwnSsrc).reportBlock(kOther, 0, 0, 0, 0, 0);
    wire.sdes(kOther, 1, "other@host.one");
    wire.header(0, 201, 1).word(kPeer);
    // The walk itself returns 0: the collision shows only in the session's state, and the SDES and
    // RR behind the colliding packet are still processed.
    ASSERT_EQ(process(session, wire.bytes()), 0);
    EXPECT_EQ(rtcpCheckSSRCCollision(session), 1);
    EXPECT_EQ(session->participantCount, 2) << "the colliding sender gets no entry";
    EXPECT_STREQ(info(kOther).cname, "other@host.one");
    EXPECT_NE(entry(session, kPeer), nullptr);

    // Already reported in a BYE: a new collision makes another BYE due.
    session->collisionState = kRtcpByeSent;
    Wire again = sr(kOwnSsrc, 1, 2);
    // The single-packet function takes the body without its 4-byte header: the SSRC word and five
    // words of sender information make 24 bytes.
    uint8_t body[24];
    std::memcpy(body, again.bytes().data() + 4, sizeof body);
    EXPECT_EQ(rtcpProcessRTCPPacket(session, body, static_cast<int32_t>(sizeof body), 200, 0, 0), RTCP_ERROR_SSRC_COLLISION);
    EXPECT_EQ(session->collisionState, kRtcpByeDue);
    // Byte 4 is the top byte of the seconds word, whose value is 1. It is 0 in network order and
    // would be 1 after conversion on a little-endian host.
    EXPECT_EQ(body[4], 0) << "a colliding SR's sender information is not converted";
}

TEST_F(ReceptionProcessing, LengthPastTheEndGivesBadPacketAfterTheEarlierPacketsTookEffect) {
    // The SR is complete and comes first, so its effects are in the table by the time the walk
    // reaches the SDES whose length runs past the datagram. Nothing is rolled back.
    Wire wire = sr(kPeer, 1, 2);
    wire.sdes(kPeer, 1, "peer@127.0.0.1", 1);  // one word more than there is
    ASSERT_EQ(process(session, wire.bytes()), RTCP_ERROR_BAD_PACKET);
    const RtcpSourceInfo source = info(kPeer);
    EXPECT_EQ(source.senderInfo.ntpMsw, 1u);
    EXPECT_STREQ(source.cname, "") << "the overrunning packet is not processed";
}

TEST_F(ReceptionProcessing, ZeroLengthPacketsAndAppAreStepsOfTheWalk) {
    Wire wire;
    wire.header(31, 200, 0).header(31, 203, 0);        // bodies of 0 bytes, whatever their counts say
    // The APP packet starts at byte 8, after two bare headers, and its body covers bytes 12 to 19.
    // The RR behind it creates the entry for kPeer, which proves that the walk stepped over the
    // APP by its length.
    wire.header(3, 204, 2).text("name").word(kPeer);  // APP
    wire.header(0, 201, 1).word(kPeer);
    // A BYE for a source that was never heard changes nothing and does not turn the result into an
    // error.
    wire.header(1, 203, 1).word(0x99999999);
    Bytes after;
    ASSERT_EQ(process(session, wire.bytes(), 0, &after), 0);
    EXPECT_NE(entry(session, kPeer), nullptr);
    EXPECT_EQ(Bytes(after.begin() + 12, after.begin() + 20), Bytes(wire.bytes().begin() + 12, wire.bytes().begin() + 20))
        << "an APP body stays as received";
    uint32_t appHeader;
    std::memcpy(&appHeader, after.data() + 8, 4);
    EXPECT_EQ(appHeader, 0x83CC0002u) << "every header word walked is turned to host order";
    EXPECT_EQ(process(session, Bytes{}), 0) << "an empty datagram is a good one";
}

// The SR takes bytes 0 to 51 (4 + 24 + 24), the SDES 52 to 67 and the BYE 68 to 75. The offsets
// checked below follow from this layout and shift with any change to the packets.
TEST_F(ReceptionProcessing, WordsReadAreLeftInHostOrderAndItemBytesAsReceived) {
    Wire wire = sr(kPeer, 0x01020304, 0x05060708, 1);
    wire.reportBlock(kOther, 1, 2, 3, 4, 5);
    wire.sdes(kPeer, 1, "ab");
    wire.header(1, 203, 1).word(kOther);
    Bytes after;
    ASSERT_EQ(process(session, wire.bytes(), 0, &after), 0);
    // The word is copied out and read in the host's own order, unlike be32, which would assume
    // network order and hide a missing conversion.
    auto host = [&](size_t at) {
        uint32_t word;
        std::memcpy(&word, after.data() + at, 4);
        return word;
    };
    EXPECT_EQ(host(0), 0x81C8000Cu);
    EXPECT_EQ(host(4), kPeer);
    EXPECT_EQ(host(8), 0x01020304u);
    EXPECT_EQ(host(28), kOther);
    EXPECT_EQ(host(48), 5u) << "report blocks are converted whoever they are about";
    EXPECT_EQ(host(56), kPeer) << "SDES chunk SSRC";
    EXPECT_EQ(Bytes(after.begin() + 60, after.begin() + 68), Bytes(wire.bytes().begin() + 60, wire.bytes().begin() + 68));
    EXPECT_EQ(host(72), kOther) << "BYE SSRC";
}

TEST_F(ReceptionProcessing, SdesReachesOnlyExistingEntriesAndOnlyThroughACname) {
    hear(session, kPeer);
    Wire first;
    first.sdes(kPeer, 1, "first@127.0.0.1");
    ASSERT_EQ(process(session, first.bytes()), 0);

    Wire wire;
    // The ten words are the three chunks together: 20, 12 and 8 bytes with their padding, which
    // with the header gives the 44 bytes asserted below.
    wire.header(3, 202, 4 + 3 + 3)
        .sdesChunk(kPeer, 6, "tool-v1.0.0.1")   // TOOL first: passed over
        .sdesChunk(kOther, 1, "other")          // no entry: none is created
        .sdesChunk(kPeer, 1, "x");              // a later chunk of the same source still counts
    ASSERT_EQ(wire.size(), 44u);
    ASSERT_EQ(process(session, wire.bytes()), 0);
    EXPECT_EQ(entry(session, kOther), nullptr);
    EXPECT_STREQ(info(kPeer).cname, "x");
    const uint8_t *item = entry(session, kPeer)->cnameItem;
    // The stored item is type, length, text and a zero byte. That zero matters because the longer
    // CNAME stored earlier had an 'i' in this place.
    EXPECT_EQ(Bytes(item, item + 4), (Bytes{1, 1, 'x', 0}));
}

// A chunk's items are walked to the zero byte that ends them: the CNAME is
// found wherever it stands, the other items' bytes are left as received, and
// the next chunk is found behind the padding.
TEST_F(ReceptionProcessing, SdesChunksOfSeveralItemsGiveTheirCnameWhereverItStands) {
    hear(session, kPeer);
    hear(session, kOther);
    Wire wire;
    // The chunks take 24, 8 and 20 bytes, 13 words in all. The first CNAME item begins at body
    // byte 13, so items cannot be assumed to be aligned; only the chunks are.
    wire.header(3, 202, 13)
        .word(kPeer)                                       // chunk at body byte 0
        .byte(6).byte(7).text("tool-v1")                   // TOOL
        .byte(1).byte(7).text("peer@hq")                   // CNAME
        .byte(0).zeros(1)                                  // end, to byte 24
        .word(0x5555AAAA)                                  // a chunk with no items
        .zeros(4)
        .word(kOther)                                      // chunk at body byte 32
        .byte(1).byte(5).text("other")                     // CNAME first
        .byte(7).byte(4).text("note")                      // NOTE after it
        .byte(0).zeros(2);                                 // end, to byte 52
    ASSERT_EQ(wire.size(), 4u + 52u);
    Bytes after;
    ASSERT_EQ(process(session, wire.bytes(), 0, &after), 0);
    EXPECT_STREQ(info(kPeer).cname, "peer@hq");
    EXPECT_STREQ(info(kOther).cname, "other");
    const uint8_t *item = entry(session, kPeer)->cnameItem;
    EXPECT_EQ(Bytes(item, item + 10), (Bytes{1, 7, 'p', 'e', 'e', 'r', '@', 'h', 'q', 0}));

    auto host = [&](size_t at) {
        uint32_t word;
        std::memcpy(&word, after.data() + at, 4);
        return word;
    };
    EXPECT_EQ(host(4), kPeer);
    EXPECT_EQ(host(4 + 24), 0x5555AAAAu);
    EXPECT_EQ(host(4 + 32), kOther);
    // Every byte but the header and the three SSRC words is as it came.
    for (size_t at = 8; at < wire.size(); ++at) {
        // Body bytes 24 and 32, where the second and third chunk start, are datagram bytes 28 and
        // 36 because of the header.
        if (at >= 28 && at < 32) continue;
        if (at >= 36 && at < 40) continue;
        EXPECT_EQ(after[at], wire.bytes()[at]) << "byte " << at;
    }
}

TEST_F(ReceptionProcessing, CnameOf255CharactersIsTakenWhole) {
    hear(session, kPeer);
    const std::string longest(255, 'n');
    Wire wire;
    // The chunk is 4 bytes of SSRC, 2 of type and length, 255 of text and 3 zeros: 264 bytes, or
    // 66 words.
    wire.header(1, 202, 66).word(kPeer).byte(1).byte(255).text(longest).zeros(3);
    ASSERT_EQ(process(session, wire.bytes()), 0);
    const RtcpSourceInfo source = info(kPeer);
    // The comparison goes by the array's size because a name of 255 characters fills the field and
    // leaves no room for a terminating zero. Reading it as a C string would run on past the field.
    EXPECT_EQ(std::string(source.cname, sizeof source.cname), longest);
    // The table's own copy does keep a zero behind the text: 2 bytes of type and length and 255 of
    // text put it at index 257.
    EXPECT_EQ(entry(session, kPeer)->cnameItem[257], 0);
}

TEST_F(ReceptionProcessing, ByeRetiresEachNamedSourceAndANewReportBringsItBack) {
    hear(session, kPeer);
    hear(session, kOther);
    Wire bye;
    bye.header(3, 203, 3).word(kPeer).word(kOther).word(kOwnSsrc);
    ASSERT_EQ(process(session, bye.bytes()), 0);
    info(kPeer, RTCP_ERROR_UNKNOWN_SOURCE);
    info(kOther, RTCP_ERROR_UNKNOWN_SOURCE);
    EXPECT_EQ(rtcpCheckSSRCCollision(session), 0) << "a BYE with our SSRC is no collision";

    Wire sdes;
    // This must come before the RR below: it shows that an SDES alone does not revive a source
    // that said BYE, whereas a report does.
    sdes.sdes(kPeer, 1, "ab");
    ASSERT_EQ(process(session, sdes.bytes()), 0);
    EXPECT_EQ(entry(session, kPeer), nullptr) << "a departed source's SDES is ignored";

    Wire rr;
    rr.header(0, 201, 1).word(kPeer);
    ASSERT_EQ(process(session, rr.bytes()), 0);
    EXPECT_EQ(info(kPeer).senderInfo.valid, 1u);
}

TEST_F(ReceptionProcessing, FullTableLeavesAReportsSenderWithoutAnEntry) {
    // These four sources take up every entry that SetUp asked for. The SR that follows is still
    // accepted with result 0, but its sender is not stored and no older source is pushed out.
    for (uint32_t i = 0; i < 4; ++i) hear(session, 0x100 + i);
    Wire wire = sr(kPeer, 7, 8, 1);
    wire.reportBlock(kOwnSsrc, 1, 2, 3, 4, 5);
    Bytes after;
    ASSERT_EQ(process(session, wire.bytes(), 0, &after), 0);
    EXPECT_EQ(entry(session, kPeer), nullptr);
    uint32_t seconds;
    std::memcpy(&seconds, after.data() + 8, 4);
    EXPECT_EQ(seconds, 7u) << "the sender information is converted all the same";
}

}  // namespace
}  // namespace rtcptest
