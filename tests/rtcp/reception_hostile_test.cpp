// Hostile datagrams: lengths and counts that overrun, SDES lengths past the
// end, zero-length packets, unknown types. Each one is processed from a heap
// buffer of exactly its size, so the address sanitizer catches any byte read
// outside it; each row also says what must and must not have been taken.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "report_fixture.h"

namespace rtcptest {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kKnown = 0x0A0B0C0D;  // heard through RTP before each row
// Not heard beforehand, so finding it in the table shows that the row's datagram was processed at
// least as far as its sender.
constexpr uint32_t kStranger = 0x55555555;

// One datagram, the result processing must return, and a check run on the session afterwards.
struct HostileCase {
    const char *name;
    Bytes datagram;
    int32_t expected;
    std::function<void(RtcpSessionHandle)> check;
};

// The lock covers the search but not the later use of the pointer. That suffices here because the
// tests call into the session from a single thread. Gives null for a source that is not in the
// table.
RtcpParticipant *lookUp(RtcpSessionHandle session, uint32_t ssrc) {
    QelLockGet(&session->lock);
    RtcpParticipant *found = findParticipant(session, ssrc);
    QelLockRelease(&session->lock);
    return found;
}

// The state that hear() alone leaves: the known source is still the only entry, with no sender
// information, no CNAME and no collision recorded.
void nothingNew(RtcpSessionHandle session) {
    EXPECT_EQ(session->participantCount, 1);
    const RtcpParticipant *known = lookUp(session, kKnown);
    ASSERT_NE(known, nullptr);
    EXPECT_EQ(known->invalid, 0u);
    EXPECT_EQ(known->senderInfo.packetCount, 0u);
    EXPECT_EQ(known->cnameItem[0], 0);
    EXPECT_EQ(session->collisionState, kRtcpNoCollision);
}

// Two kinds of overrun are kept apart. A packet whose header or stated length goes past the
// datagram gives RTCP_ERROR_BAD_PACKET; a count or item length too large for its own packet gives
// 0, and the parts that lie wholly inside are kept.
std::vector<HostileCase> hostileCases() {
    const auto bytes = [](Wire wire) { return wire.bytes(); };
    // The longest text a one-byte length can state. In the last row 4 + 2 + 255 + 3 = 264 bytes
    // fill the 66 words exactly, so the second chunk claimed would begin right at the end.
    const std::string longest(255, 'z');
    return {
        {"one byte", {0x80}, RTCP_ERROR_BAD_PACKET, nothingNew},
        {"three bytes", {0x80, 0xC9, 0x00}, RTCP_ERROR_BAD_PACKET, nothingNew},
        {"header claiming a body that is not there", bytes(Wire().header(0, 201, 1)), RTCP_ERROR_BAD_PACKET,
         nothingNew},
        {"largest length field", bytes(Wire().header(0, 200, 0xFFFF).word(kStranger)), RTCP_ERROR_BAD_PACKET,
         [](RtcpSessionHandle s) { EXPECT_EQ(lookUp(s, kStranger), nullptr); }},
        {"good packet then a torn header", bytes(Wire().header(0, 201, 1).word(kStranger).byte(0x80).byte(0xC9)),
         RTCP_ERROR_BAD_PACKET, [](RtcpSessionHandle s) { EXPECT_NE(lookUp(s, kStranger), nullptr); }},
        {"zero-length packets only", bytes(Wire().header(31, 200, 0).header(31, 202, 0).header(31, 203, 0)), 0,
         nothingNew},
        {"unknown types with bodies", bytes(Wire().header(31, 0, 1).word(kKnown).header(31, 255, 2).word(kKnown).word(0)),
         0, nothingNew},
        {"sr of only a sender ssrc, 31 blocks claimed", bytes(Wire().header(31, 200, 1).word(kStranger)), 0,
         [](RtcpSessionHandle s) {
             const RtcpParticipant *sender = lookUp(s, kStranger);
             ASSERT_NE(sender, nullptr) << "what lies inside (the sender) still counts";
             // Zero because a body of one word has no sender information, so no SR counts as
             // having arrived.
             EXPECT_EQ(sender->lastSrArrival, 0u);
         }},
        {"sr cut inside its sender information",
         bytes(Wire().header(0, 200, 5).word(kStranger).word(1).word(2).word(3).word(4)), 0,
         [](RtcpSessionHandle s) {
             const RtcpParticipant *sender = lookUp(s, kStranger);
             ASSERT_NE(sender, nullptr);
             // Sender information is five words; length 5 leaves four after the SSRC, so even the
             // complete NTP words are left alone.
             EXPECT_EQ(sender->senderInfo.ntpTime, 0u) << "incomplete sender information is not taken";
         }},
        {"sr claiming 31 blocks, holding one about us",
         bytes(Wire().header(31, 200, 12).word(kStranger).word(1).word(2).word(3).word(4).word(5)
                   .reportBlock(kOwnSsrc, 7, 8, 9, 10, 11)),
         0,
         [](RtcpSessionHandle s) {
             const RtcpParticipant *sender = lookUp(s, kStranger);
             ASSERT_NE(sender, nullptr);
             // The five words after the SSRC are the sender information, and the fourth is the
             // packet count. Length 12 is 1 + 5 + 6 words, room for one of the 31 blocks claimed.
             EXPECT_EQ(sender->senderInfo.packetCount, 4u);
             EXPECT_EQ(sender->reportFromSource.delaySinceLastSr, 11u);
         }},
        {"rr whose block is cut one word short",
         bytes(Wire().header(1, 201, 6).word(kStranger).word(kOwnSsrc).word(7).word(8).word(9).word(10)), 0,
         [](RtcpSessionHandle s) {
             const RtcpParticipant *sender = lookUp(s, kStranger);
             ASSERT_NE(sender, nullptr);
             // A block is six words and only five follow the sender's SSRC, so not even its first
             // word may be stored.
             EXPECT_EQ(sender->reportFromSource.ssrc, 0u) << "a torn block is not taken";
         }},
        {"bye claiming 31 ssrcs, holding one", bytes(Wire().header(31, 203, 1).word(kKnown)), 0,
         [](RtcpSessionHandle s) { EXPECT_EQ(lookUp(s, kKnown), nullptr); }},
        {"sdes claiming 31 chunks, holding one", bytes(Wire().header(31, 202, 3).sdesChunk(kKnown, 1, "ab")), 0,
         [](RtcpSessionHandle s) { EXPECT_EQ(lookUp(s, kKnown)->cnameItem[1], 2); }},
        {"sdes chunk of only an ssrc", bytes(Wire().header(2, 202, 1).word(kKnown)), 0, nothingNew},
        {"sdes cname of 255 in a body of 8 bytes",
         bytes(Wire().header(1, 202, 2).word(kKnown).byte(1).byte(255).text("ab")), 0, nothingNew},
        {"sdes cname text one byte short",
         bytes(Wire().header(1, 202, 3).word(kKnown).byte(1).byte(7).text("abcdef")), 0, nothingNew},
        {"sdes cname whose padding is cut off",
         bytes(Wire().header(1, 202, 2).word(kKnown).byte(1).byte(2).text("ab")), 0,
         [](RtcpSessionHandle s) {
             const uint8_t *item = lookUp(s, kKnown)->cnameItem;
             // The body ends right after "ab", where the terminating zero would follow. The text
             // itself is complete, so it is taken, and the bytes stored after it are 0.
             EXPECT_EQ(Bytes(item, item + 8), (Bytes{1, 2, 'a', 'b', 0, 0, 0, 0}));
         }},
        {"sdes second chunk past the end after a long item",
         bytes(Wire().header(2, 202, 66).word(kKnown).byte(1).byte(255).text(longest).zeros(3)), 0,
         [](RtcpSessionHandle s) { EXPECT_EQ(lookUp(s, kKnown)->cnameItem[1], 255); }},
    };
}

class ReceptionHostile : public SessionFixture {};

TEST_F(ReceptionHostile, EveryHostileDatagramStaysInsideItsBytesAndKeepsWhatLiesWhollyInside) {
    for (const HostileCase &c : hostileCases()) {
        SCOPED_TRACE(c.name);
        // A new session for each row, so that sources, CNAMEs and collisions from one datagram
        // cannot satisfy or spoil the check of the next.
        RtcpSessionHandle session = open("me@127.0.0.1", 4);
        ASSERT_NE(session, nullptr);
        hear(session, kKnown);
        EXPECT_EQ(process(session, c.datagram), c.expected);
        c.check(session);
    }
}

// Passes bodies without their header straight to the single packet function. Unlike a compound,
// whose lengths count whole words, this allows bodies of any number of bytes.
TEST_F(ReceptionHostile, SinglePacketEntryStaysInsideTheBodyItIsGiven) {
    RtcpSessionHandle session = open("me@127.0.0.1", 4);
    ASSERT_NE(session, nullptr);
    hear(session, kKnown);
    // A chunk for the known source whose CNAME claims 255 characters; every
    // cut of it shorter than a word boundary reaches past what is inside.
    const Bytes full{0x0A, 0x0B, 0x0C, 0x0D, 0x01, 0xFF, 'a', 'b'};
    for (uint8_t type : {uint8_t{202}, uint8_t{200}, uint8_t{201}, uint8_t{204}}) {
        for (int32_t length = 1; length <= 8; ++length) {
            // Allocated at exactly the length under test, so that reading even one byte too far
            // leaves the allocation.
            std::unique_ptr<uint8_t[]> body(new uint8_t[static_cast<size_t>(length)]);
            std::memcpy(body.get(), full.data(), static_cast<size_t>(length));
            // The count of 31 is the largest the five-bit field can hold, so the length has to be
            // what stops the reading.
            EXPECT_EQ(rtcpProcessRTCPPacket(session, body.get(), length, type, 31, 0), 0) << int{type} << " " << length;
        }
        uint8_t untouched[4] = {0x12, 0x34, 0x56, 0x78};
        EXPECT_EQ(rtcpProcessRTCPPacket(session, untouched, 0, type, 31, 0), 0);
        EXPECT_EQ(rtcpProcessRTCPPacket(session, untouched, -4, type, 31, 0), 0);
        EXPECT_EQ(untouched[0], 0x12) << "a body of 0 or fewer bytes is not touched";
    }
    const RtcpParticipant *known = lookUp(session, kKnown);
    ASSERT_NE(known, nullptr);
    EXPECT_EQ(known->cnameItem[0], 0) << "a CNAME that runs past the body is not taken";
    EXPECT_EQ(known->senderInfo.ntpTime, 0u);

    // BYE is tried separately and stops at 3 bytes: with 4 the known source's SSRC would be whole,
    // and the source would rightly be retired.
    for (int32_t length = 1; length <= 3; ++length) {
        std::unique_ptr<uint8_t[]> body(new uint8_t[static_cast<size_t>(length)]);
        std::memcpy(body.get(), full.data(), static_cast<size_t>(length));
        EXPECT_EQ(rtcpProcessRTCPPacket(session, body.get(), length, 203, 31, 0), 0);
    }
    EXPECT_NE(lookUp(session, kKnown), nullptr) << "a BYE with no whole SSRC retires nobody";

    // A negative length, and a null pointer with a positive length, must both be refused before a
    // header is read.
    RtcpBuffer negative{-1, nullptr};
    EXPECT_EQ(rtcpProcessCompoundRTCPPacket(session, &negative, 0), RTCP_ERROR_BAD_PACKET);
    RtcpBuffer noData{8, nullptr};
    EXPECT_EQ(rtcpProcessCompoundRTCPPacket(session, &noData, 0), RTCP_ERROR_BAD_PACKET);
}

}  // namespace
}  // namespace rtcptest
