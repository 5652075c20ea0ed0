// Building compound reports: the header word, SR or RR, report blocks and
// their limits, the CNAME, the BYE after a collision, every room check
// against the caller's capacity, and the DLSR.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "report_fixture.h"
#include "wire/header_words.h"

namespace rtcptest {
namespace {

using Bytes = std::vector<uint8_t>;

// `count` must not exceed the size of `bytes`, since nothing checks it here.
Bytes prefix(const Bytes &bytes, size_t count) { return Bytes(bytes.begin(), bytes.begin() + count); }

// Expected packets can be written as the words they consist of, whatever the byte order of the
// host.
Bytes beBytes(std::initializer_list<uint32_t> words) {
    Wire wire;
    for (uint32_t word : words) wire.word(word);
    return wire.bytes();
}

struct HeaderCase {
    const char *name;
    uint8_t count;
    uint8_t packetType;
    // This is the size of the whole packet with its header. The length field holds that size in
    // words less one: 772 bytes are 193 words, so the field is 192, or 0xC0.
    uint16_t byteLength;
    Bytes expected;  // the header word; the SSRC word follows
};

TEST(BuildRtcpHeader, WritesVersionCountTypeAndLengthInWordsThenTheSsrc) {
    const HeaderCase cases[] = {
        {"sr without blocks", 0, 200, 28, {0x80, 0xC8, 0x00, 0x06}},
        {"rr alone", 0, 201, 8, {0x80, 0xC9, 0x00, 0x01}},
        {"sr with one block", 1, 200, 52, {0x81, 0xC8, 0x00, 0x0C}},
        {"sr with 31 blocks", 31, 200, 772, {0x9F, 0xC8, 0x00, 0xC0}},
        {"sdes of an empty cname", 1, 202, 12, {0x81, 0xCA, 0x00, 0x02}},
        {"sdes of a 255-character cname", 1, 202, 268, {0x81, 0xCA, 0x00, 0x42}},
        {"bye", 1, 203, 8, {0x81, 0xCB, 0x00, 0x01}},
        {"count keeps its low 5 bits", 33, 201, 32, {0x81, 0xC9, 0x00, 0x07}},
    };
    for (const HeaderCase &c : cases) {
        // One byte in, so the words are written to an unaligned address.
        uint8_t out[10] = {};
        buildRtcpHeader(out + 1, 0xA1B2C3D4, c.count, c.packetType, c.byteLength);
        const Bytes written(out + 1, out + 9);
        Bytes expected = c.expected;
        for (uint8_t b : {uint8_t{0xA1}, uint8_t{0xB2}, uint8_t{0xC3}, uint8_t{0xD4}}) expected.push_back(b);
        EXPECT_EQ(written, expected) << c.name;
        EXPECT_EQ(out[0], 0) << c.name;
        EXPECT_EQ(out[9], 0) << c.name;
    }
}

class ReportBuilding : public SessionFixture {
protected:
    // The empty CNAME gives the shortest SDES, 12 bytes, which the sizes expected below add to
    // each report. The table of 50 has room for the largest rotation case.
    void SetUp() override {
        SessionFixture::SetUp();
        session = open("", 50);
        ASSERT_NE(session, nullptr);
    }

    // A source with a known block: sequence 1, 2, 3 and 5 (4 lost), the last
    // one 160 units later than its predecessors: loss 51/256 and 1, extended
    // highest 5, jitter 10.
    void hearWithLoss(uint32_t ssrc) {
        // Numbers 1 to 5 are expected and four arrive, so one is lost and the fraction is 256 / 5
        // = 51 rounded down. The gap between the two time arguments is 0 for these three packets
        // and 160 for the next, which moves the jitter from 0 by 160 / 16 = 10.
        for (uint16_t seq = 1; seq <= 3; ++seq) ASSERT_EQ(rtcpRTPPacketRecv(session, ssrc, 160u * seq, 160u * seq, seq), 0);
        ASSERT_EQ(rtcpRTPPacketRecv(session, ssrc, 800 - 160, 800, 5), 0);
    }

    // The send through the API is what makes the next report an SR. The values are overwritten
    // after it, under the session's lock, so the chosen ones stand whatever the send recorded.
    void setSent(uint64_t ntpTime, uint32_t rtpTimestamp, uint32_t packets, uint32_t octets) {
        ASSERT_EQ(rtcpRTPPacketSent(session, 1, 1), 0);
        QelLockGet(&session->lock);
        session->senderInfo = RtcpSenderInfo{ntpTime, rtpTimestamp, packets, octets};
        QelLockRelease(&session->lock);
    }

    RtcpSessionHandle session = nullptr;
};

TEST_F(ReportBuilding, CapacityBelowAnSrWithoutBlocksWritesNothingAndChangesNothing) {
    // A source with new data, a sent packet and a due BYE are all pending, so a report that gave
    // up halfway would show in at least one of the checks at the end.
    hear(session, 0x5000);
    setSent(0x0102030405060708ull, 9, 10, 11);
    ASSERT_EQ(rtcpRTPPacketRecv(session, kOwnSsrc, 0, 0, 1), RTCP_ERROR_SSRC_COLLISION);
    Bytes before(sizeof(RtcpParticipant));
    std::memcpy(before.data(), entry(session, 0x5000), before.size());

    Bytes memory(64, 0xEE);
    // 27 is one byte short of an SR without blocks. Zero and negative capacities have to be
    // refused in the same way, with `length` set to 0 and result 0.
    for (int32_t capacity : {27, 0, -1}) {
        RtcpBuffer buffer{capacity, memory.data()};
        EXPECT_EQ(rtcpCreateRTCPPacket(session, &buffer), 0);
        EXPECT_EQ(buffer.length, 0) << capacity;
    }
    // `length` goes in as the capacity and comes back as the number of bytes written, so it must
    // be 0 here too although the capacity would have been enough.
    RtcpBuffer noData{1470, nullptr};
    EXPECT_EQ(rtcpCreateRTCPPacket(session, &noData), 0);
    EXPECT_EQ(noData.length, 0);

    EXPECT_EQ(memory, Bytes(64, 0xEE));
    EXPECT_EQ(session->sentSinceReport, 1u);
    EXPECT_EQ(session->collisionState, kRtcpByeDue);
    EXPECT_EQ(std::memcmp(entry(session, 0x5000), before.data(), before.size()), 0);
}

// With 28 bytes the SR fits, but neither a 24-byte block nor the SDES does. The sender's interval
// is closed by the SR while the source's stays open, so the next report is an RR that carries the
// block left out here.
TEST_F(ReportBuilding, CapacityOfExactly28GivesAnSrWithoutBlocksAndKeepsTheIntervalsOpen) {
    hear(session, 0x5000);
    setSent(0, 0, 1, 1);
    const Bytes out = build(session, 28);
    ASSERT_EQ(out.size(), 28u);
    EXPECT_EQ(prefix(out, 4), (Bytes{0x80, 0xC8, 0x00, 0x06}));
    const RtcpParticipant *source = entry(session, 0x5000);
    EXPECT_EQ(source->hasNewData, 1u) << "no block went out about the source";
    EXPECT_EQ(source->sequence.expectedPrior, 0) << "its interval is still open";
    EXPECT_EQ(session->sentSinceReport, 0u);

    const Bytes next = build(session);
    EXPECT_EQ(prefix(next, 12), beBytes({0x81C90007, kOwnSsrc, 0x5000}));
    EXPECT_EQ(source->sequence.expectedPrior, 1);
}

TEST_F(ReportBuilding, NothingSentAndNothingHeardGivesAnRrOf8BytesThenTheSdes) {
    const Bytes out = build(session);
    ASSERT_EQ(out.size(), 8u + 12u);
    EXPECT_EQ(prefix(out, 8), beBytes({0x80C90001, kOwnSsrc}));
    // The last word is the CNAME item: type 1, length 0 and two zero bytes that end the chunk and
    // fill the word.
    EXPECT_EQ(Bytes(out.begin() + 8, out.end()), beBytes({0x81CA0002, kOwnSsrc, 0x01000000}));
}

TEST_F(ReportBuilding, SrCarriesTheLastSentPacketsTimesAndCountsAndOneBlockPerSourceHeard) {
    hearWithLoss(0x5000);
    setSent(0xE1234567'89ABCDEFull, 0x00C0FFEE, 77, 12320);
    const Bytes out = build(session);
    ASSERT_EQ(out.size(), 52u + 12u);
    // The length is 12 words: 52 bytes are 13 words, less one. LSR and DLSR are 0 because no SR
    // has come from this source.
    EXPECT_EQ(prefix(out, 52), beBytes({0x81C8000C, kOwnSsrc, 0xE1234567, 0x89ABCDEF, 0x00C0FFEE, 77, 12320,
                                        0x5000, (51u << 24) | 1u, 5, 10, 0, 0}));
    EXPECT_EQ(session->sentSinceReport, 0u);

    // Nothing sent or heard since: the next report is an RR without blocks.
    const Bytes next = build(session);
    EXPECT_EQ(prefix(next, 8), beBytes({0x80C90001, kOwnSsrc}));
}

TEST_F(ReportBuilding, RrWithBlockWhenOnlyReceiving) {
    hearWithLoss(0x5000);
    const Bytes out = build(session);
    ASSERT_EQ(out.size(), 32u + 12u);
    EXPECT_EQ(prefix(out, 32), beBytes({0x81C90007, kOwnSsrc, 0x5000, (51u << 24) | 1u, 5, 10, 0, 0}));
}

struct RotationCase {
    int sources;
    int reports;  // ceil(sources / 31)
};

// With more sources than one report holds, the reports take turns: each
// starts where the last one stopped, every source gets exactly one block in
// ceil(N / 31) reports, and no interval is closed without its block.
TEST_F(ReportBuilding, SourcesBeyond31AreReportedInTurnAcrossReports) {
    for (const RotationCase c : {RotationCase{31, 1}, RotationCase{32, 2}, RotationCase{40, 2}, RotationCase{50, 2}}) {
        SCOPED_TRACE(c.sources);
        // Each round relies on starting with an empty table: participants[i] is read below as
        // source 0x6000 + i, and its prior count is expected to start from 0.
        rtcpStop(session);
        for (int i = 0; i < c.sources; ++i) hear(session, 0x6000u + static_cast<uint32_t>(i));
        setSent(0, 0, 1, 1);

        std::vector<int> blocksAbout(static_cast<size_t>(c.sources), 0);
        for (int report = 0; report < c.reports; ++report) {
            const Bytes out = build(session);
            const uint32_t count = getBitField(be32(out, 0), 24, 5);
            // Only the first report of a round is an SR, with blocks from byte 28. Nothing is sent
            // after it, so the next is an RR with blocks from byte 8.
            const size_t first = getBitField(be32(out, 0), 16, 8) == 200 ? 28 : 8;
            // With 40 sources the first report carries 31 blocks and the second the remaining 40 -
            // 31 = 9.
            EXPECT_EQ(count, static_cast<uint32_t>(std::min(31, c.sources - 31 * report)));
            EXPECT_EQ(be32(out, first + 24 * count), 0x81CA0002u) << "the SDES follows the last block";
            for (uint32_t b = 0; b < count; ++b) {
                // An SSRC below 0x6000 wraps to a huge number, so the one check below catches
                // wrong values on both sides before they are used as an index.
                const uint32_t about = be32(out, first + 24 * b) - 0x6000u;
                ASSERT_LT(about, static_cast<uint32_t>(c.sources));
                ++blocksAbout[about];
            }
            // Every interval closed so far belongs to a block that went out.
            for (int i = 0; i < c.sources; ++i) {
                const RtcpParticipant &source = session->participants[i];
                // The two numbers can be compared directly because each source was heard with
                // exactly one packet: closing its interval sets the prior count to 1, just as its
                // one block sets the counter to 1.
                EXPECT_EQ(source.sequence.expectedPrior, blocksAbout[static_cast<size_t>(i)]) << i;
                EXPECT_EQ(source.hasNewData, blocksAbout[static_cast<size_t>(i)] == 0 ? 1u : 0u) << i;
            }
        }
        EXPECT_EQ(blocksAbout, std::vector<int>(static_cast<size_t>(c.sources), 1));
    }
}

TEST_F(ReportBuilding, RotationGoesOnFromWhereTheLastReportStopped) {
    for (uint32_t i = 0; i < 40; ++i) hear(session, 0x6000 + i);
    build(session);  // 0 to 30
    // All 40 sources now have new data, so only the remembered position decides who comes first.
    // Starting at the table's first entry each time would put source 0 here and could starve the
    // later ones.
    for (uint32_t i = 0; i < 40; ++i) hear(session, 0x6000 + i, 1);
    // 31 to 39 still wait from the first report and come first, then 0 on.
    const Bytes out = build(session);
    ASSERT_EQ(getBitField(be32(out, 0), 24, 5), 31u);
    EXPECT_EQ(be32(out, 8), 0x6000u + 31);
    EXPECT_EQ(be32(out, 8 + 24 * 8), 0x6000u + 39);
    // Sources 31 to 39 fill the first nine blocks, 0 to 8, and the search then wraps to the start
    // of the table. The 22 blocks left take sources 0 to 21, so 22 to 30 remain for the third
    // report.
    EXPECT_EQ(be32(out, 8 + 24 * 9), 0x6000u);
    EXPECT_EQ(be32(out, 8 + 24 * 30), 0x6000u + 21);
    const Bytes third = build(session);
    EXPECT_EQ(getBitField(be32(third, 0), 24, 5), 9u);
    EXPECT_EQ(be32(third, 8), 0x6000u + 22);
}

TEST_F(ReportBuilding, SourceOnProbationGetsNoBlock) {
    // One packet with sequence 40000: reported, it would show a loss of 40001.
    ASSERT_EQ(rtcpRTPPacketRecv(session, 0x5000, 0, 0, 40000), 0);
    EXPECT_EQ(build(session).size(), 8u + 12u);
    // The next number in sequence ends the probation. Counting begins anew with it, so the block
    // shows 40001 as the highest number and no loss. Sources fed by hear need no second packet
    // because they start at sequence 1.
    ASSERT_EQ(rtcpRTPPacketRecv(session, 0x5000, 160, 160, 40001), 0);
    const Bytes out = build(session);
    ASSERT_EQ(out.size(), 32u + 12u);
    EXPECT_EQ(prefix(out, 32), beBytes({0x81C90007, kOwnSsrc, 0x5000, 0, 40001, 0, 0, 0}));
}

TEST_F(ReportBuilding, BlockThatDoesNotFitWaitsForTheNextReportWithItsIntervalOpen) {
    hear(session, 0x5000);
    hear(session, 0x5001);
    setSent(0, 0, 1, 1);
    // Room for the SR, one block and 11 bytes: the second block and the SDES are left out.
    const Bytes out = build(session, 52 + 11);
    ASSERT_EQ(out.size(), 52u);
    EXPECT_EQ(prefix(out, 4), (Bytes{0x81, 0xC8, 0x00, 0x0C}));
    EXPECT_EQ(be32(out, 28), 0x5000u);
    EXPECT_EQ(entry(session, 0x5001)->hasNewData, 1u);
    EXPECT_EQ(entry(session, 0x5001)->sequence.expectedPrior, 0);

    const Bytes next = build(session);
    EXPECT_EQ(prefix(next, 12), beBytes({0x81C90007, kOwnSsrc, 0x5001}));
}

struct CnameCase {
    std::string cname;
    Bytes sdes;  // the whole SDES packet for SSRC kOwnSsrc
};

// A chunk always ends with at least one zero byte and then fills up to a word. "a" needs one zero
// and stays at 4 item bytes, while "ab" fills its word exactly and therefore gets four more.
TEST_F(ReportBuilding, SdesCopiesTheCnameItemUnchangedWithItsZeroBytes) {
    const std::string longest(255, 'c');
    Wire longSdes;
    longSdes.header(1, 202, 66).word(kOwnSsrc).byte(1).byte(255).text(longest).zeros(3);
    const CnameCase cases[] = {
        {"", beBytes({0x81CA0002, kOwnSsrc, 0x01000000})},
        {"a", beBytes({0x81CA0002, kOwnSsrc, 0x01016100})},
        {"ab", beBytes({0x81CA0003, kOwnSsrc, 0x01026162, 0x00000000})},
        {"abc", beBytes({0x81CA0003, kOwnSsrc, 0x01036162, 0x63000000})},
        {longest, longSdes.bytes()},
    };
    for (const CnameCase &c : cases) {
        // Each CNAME needs a session of its own. Nothing is sent or heard in it, so the SDES
        // follows an RR of 8 bytes.
        RtcpSessionHandle other = open(c.cname, 1);
        ASSERT_NE(other, nullptr);
        const Bytes out = build(other);
        ASSERT_EQ(out.size(), 8 + c.sdes.size()) << c.cname.size();
        EXPECT_EQ(Bytes(out.begin() + 8, out.end()), c.sdes) << c.cname.size();
    }
}

TEST_F(ReportBuilding, LargestCompoundFitsTheTimersBuffer) {
    RtcpSessionHandle big = open(std::string(255, 'x'), 40);
    ASSERT_NE(big, nullptr);
    for (uint32_t i = 0; i < 40; ++i) hear(big, 0x7000 + i);
    ASSERT_EQ(rtcpRTPPacketSent(big, 160, 0), 0);
    ASSERT_EQ(rtcpRTPPacketRecv(big, kOwnSsrc, 0, 0, 1), RTCP_ERROR_SSRC_COLLISION);
    const Bytes out = build(big);
    // An SR with 31 blocks is 28 + 744 = 772 bytes, the SDES of a 255-character CNAME 268 and the
    // BYE 8. Forty sources are heard so that the limit of 31 blocks is what counts, not the number
    // of sources.
    ASSERT_EQ(out.size(), 1048u);
    EXPECT_EQ(be32(out, 772), 0x81CA0042u);
    EXPECT_EQ(Bytes(out.end() - 8, out.end()), beBytes({0x81CB0001, kOwnSsrc}));
}

TEST_F(ReportBuilding, EachCollisionPutsOneByeIntoTheNextReportWithRoomForIt) {
    ASSERT_EQ(rtcpRTPPacketRecv(session, kOwnSsrc, 0, 0, 1), RTCP_ERROR_SSRC_COLLISION);

    // RR with one block (32) and SDES (12) fill the buffer: the BYE waits.
    hear(session, 0x5000);
    // 7 bytes are left after the SDES and a BYE takes 8. The state has to stay due, or the
    // collision would never be announced.
    EXPECT_EQ(build(session, 44 + 7).size(), 44u);
    EXPECT_EQ(session->collisionState, kRtcpByeDue);

    const Bytes first = build(session);
    ASSERT_EQ(first.size(), 8u + 12u + 8u);
    EXPECT_EQ(Bytes(first.end() - 8, first.end()), beBytes({0x81CB0001, kOwnSsrc}));
    EXPECT_EQ(session->collisionState, kRtcpByeSent);
    // Sending the BYE does not settle the collision: it is still reported until the session takes
    // another SSRC.
    EXPECT_EQ(rtcpCheckSSRCCollision(session), 1);

    EXPECT_EQ(build(session).size(), 20u) << "one BYE per collision";

    // Another collision: another BYE, for the SSRC held at building time.
    ASSERT_EQ(rtcpRTPPacketRecv(session, kOwnSsrc, 0, 0, 2), RTCP_ERROR_SSRC_COLLISION);
    EXPECT_EQ(build(session).size(), 28u);
    ASSERT_EQ(rtcpRTPPacketRecv(session, kOwnSsrc, 0, 0, 3), RTCP_ERROR_SSRC_COLLISION);
    // The new SSRC ends the reported collision at once, but the BYE still owed has to keep the old
    // SSRC, since that is the one being given up. The same compound therefore carries two
    // different SSRCs.
    ASSERT_EQ(rtcpSetSSRC(session, 0x0BADF00D), 0);
    EXPECT_EQ(rtcpCheckSSRCCollision(session), 0);
    const Bytes renamed = build(session);
    ASSERT_EQ(renamed.size(), 28u) << "a new SSRC before the report: the BYE still goes";
    EXPECT_EQ(prefix(renamed, 8), beBytes({0x80C90001, 0x0BADF00D}));
    EXPECT_EQ(be32(renamed, 12), 0x0BADF00Du) << "SDES for the new SSRC";
    EXPECT_EQ(Bytes(renamed.end() - 8, renamed.end()), beBytes({0x81CB0001, kOwnSsrc})) << "BYE for the old";
    // Once this BYE has gone out, the state must not return to a reported collision, because the
    // session no longer uses the SSRC that collided.
    EXPECT_EQ(rtcpCheckSSRCCollision(session), 0);
    EXPECT_EQ(build(session).size(), 20u);
}

// DLSR: the delay between the source's last SR arriving and this report.
class DelaySinceLastSr : public ReportBuilding {
protected:
    static constexpr uint32_t kSource = 0x5000;
    // The upper 32 bits of an NTP time count seconds, while DLSR counts 1/65536 second. One second
    // is therefore 2^32 in the times given to these tests and 65536 in the reported delay.
    static constexpr uint64_t kSecond = 1ull << 32;
    static constexpr int64_t kTolerance = 65536 / 4;  // a quarter second

    // The source's SR arrived `ago` (NTP units; negative: in the future).
    void srArrived(int64_t ago) {
        Wire sr;
        sr.header(0, 200, 6).word(kSource).word(0xAAAABBBB).word(0xCCCCDDDD).word(1).word(2).word(3);
        // A negative `ago` becomes a large unsigned number, and subtracting it modulo 2^64 adds
        // its size, which puts the arrival in the future.
        ASSERT_EQ(process(session, sr.bytes(), ntpTimeNow() - static_cast<uint64_t>(ago)), 0);
    }

    uint32_t reportedDelay() {
        // An SR alone gives no block: the source must have new RTP data since the last report. The
        // block then starts at byte 28 or 8, depending on whether the session has sent anything.
        hear(session, kSource);
        const Bytes out = build(session);
        const size_t block = getBitField(be32(out, 0), 16, 8) == 200 ? 28 : 8;
        EXPECT_EQ(be32(out, block), kSource);
        EXPECT_EQ(be32(out, block + 16), 0xBBBBCCCCu) << "LSR: middle of the SR's NTP time";
        return be32(out, block + 20);
    }
};

TEST_F(DelaySinceLastSr, IsZeroWhileNoSrHasArrived) {
    hear(session, kSource);
    setSent(ntpTimeNow(), 0, 1, 1);
    const Bytes out = build(session);
    EXPECT_EQ(be32(out, 28 + 16), 0u);
    EXPECT_EQ(be32(out, 28 + 20), 0u);
}

TEST_F(DelaySinceLastSr, OfAReceiveOnlySessionIsMeasuredFromTheSrToNow) {
    srArrived(static_cast<int64_t>(kSecond));
    EXPECT_NEAR(static_cast<int64_t>(reportedDelay()), 65536, kTolerance);
}

TEST_F(DelaySinceLastSr, OfAPausedSenderIgnoresWhenItLastSentWhileItsSrKeepsThatTime) {
    // The last send lies 10 seconds back and the SR only 1. A delay measured up to the last send
    // would be minus 9 seconds, wrapped to a huge value far outside the tolerance.
    const uint64_t lastSent = ntpTimeNow() - 10 * kSecond;
    setSent(lastSent, 0x1234, 5, 800);
    srArrived(static_cast<int64_t>(kSecond));
    hear(session, kSource);
    const Bytes out = build(session);
    EXPECT_EQ(be32(out, 8), static_cast<uint32_t>(lastSent >> 32));
    EXPECT_EQ(be32(out, 12), static_cast<uint32_t>(lastSent));
    EXPECT_EQ(be32(out, 16), 0x1234u);
    EXPECT_NEAR(static_cast<int64_t>(be32(out, 28 + 20)), 65536, kTolerance);
}

TEST_F(DelaySinceLastSr, OfAnSrFromTheFutureWrapsModulo2To32) {
    srArrived(-static_cast<int64_t>(kSecond));
    const int64_t wrapped = static_cast<int64_t>(reportedDelay());
    // One second in the future is a delay of -65536, which appears as 2^32 - 65536 = 4294901760 in
    // the unsigned field. It is neither clamped to 0 nor dropped.
    EXPECT_NEAR(static_cast<double>(wrapped), static_cast<double>((int64_t{1} << 32) - 65536), kTolerance);
}

}  // namespace
}  // namespace rtcptest
