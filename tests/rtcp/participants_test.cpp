// The participant table: creation, reuse of departed entries, and the walk
// over the live ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "session_fixture.h"

namespace {

// Walks the table by feeding each returned index back in until a negative one ends it. The result
// is in entry order, not order of arrival, which lets tests see which entry a source took.
std::vector<uint32_t> liveSources(RtcpSession *session) {
    std::vector<uint32_t> sources;
    uint32_t ssrc = 0;
    for (int32_t i = rtcpGetEnumFirst(session, &ssrc); i >= 0; i = rtcpGetEnumNext(session, i, &ssrc)) {
        sources.push_back(ssrc);
    }
    return sources;
}

// Counts the entries in use, departed ones included, so it can be larger than the number of
// sources liveSources returns.
int32_t participantCount(RtcpSession *session) {
    return underLock(session, [](RtcpSession &s) { return s.participantCount; });
}

// A session with room for two sources.
class SmallTable : public RtcpModuleTest {
protected:
    void SetUp() override {
        RtcpModuleTest::SetUp();
        memory = sessionMemory(2);
        // The session lives in the memory handed over here, so the vector must stay alive and must
        // not be resized until rtcpClose.
        session = rtcpOpenFrom(kOwnSsrc, 0, "me", 2, memory.data(), rtcpGetAllocationSize(2));
        ASSERT_NE(session, nullptr);
    }
    void TearDown() override {
        // Closed before the base fixture's teardown and before the vector that holds the session
        // is destroyed.
        rtcpClose(session);
        RtcpModuleTest::TearDown();
    }

    std::vector<uint64_t> memory;
    RtcpSession *session = nullptr;
};

TEST_F(SmallTable, FullTableIgnoresANewSourceUntilAnEntryIsRetired) {
    EXPECT_EQ(rtcpRTPPacketRecv(session, 0xA, 0, 0, 1), 0);
    EXPECT_EQ(rtcpRTPPacketRecv(session, 0xB, 0, 0, 1), 0);
    // A source that finds no room is not an error for the caller: the result is still 0, and only
    // the walk and the lookup below reveal that it was left out.
    EXPECT_EQ(rtcpRTPPacketRecv(session, 0xC, 0, 0, 1), 0);
    EXPECT_EQ(liveSources(session), (std::vector<uint32_t>{0xA, 0xB}));
    RtcpSourceInfo info{};
    EXPECT_EQ(rtcpGetSourceInfo(session, 0xC, &info), RTCP_ERROR_UNKNOWN_SOURCE);

    retireSource(session, 0xA);
    EXPECT_EQ(liveSources(session), (std::vector<uint32_t>{0xB}));
    EXPECT_EQ(rtcpRTPPacketRecv(session, 0xC, 0, 0, 2), 0);
    // 0xC comes first because it took over entry 0, which 0xA had left; 0xB stays in entry 1.
    EXPECT_EQ(liveSources(session), (std::vector<uint32_t>{0xC, 0xB}));

    // The reused entry starts afresh: no trace of the departed source.
    const RtcpParticipant entry = underLock(session, [](RtcpSession &s) { return s.participants[0]; });
    EXPECT_EQ(entry.invalid, 0u);
    EXPECT_EQ(entry.reportToSource.ssrc, 0xCu);
    // Packet 2 would carry on from 0xA's packet 1 if the old sequence state were kept. Probation 1
    // with maxSeq 2 shows a source judged by its own first packet.
    EXPECT_EQ(entry.sequence.probation, 1);
    EXPECT_EQ(entry.sequence.maxSeq, 2);
    EXPECT_EQ(participantCount(session), 2);
}

// A departed entry has its ssrc set to 0, so a packet that carries SSRC 0 matches it by number.
// The entry must stay invalid and its reception state must not move.
TEST_F(SmallTable, SsrcZeroFindsTheDepartedEntryAndIsIgnored) {
    rtcpRTPPacketRecv(session, 0xA, 0, 0, 1);
    retireSource(session, 0xA);
    const RtcpParticipant before = underLock(session, [](RtcpSession &s) { return s.participants[0]; });
    EXPECT_EQ(rtcpRTPPacketRecv(session, 0, 0, 0, 2), 0);
    const RtcpParticipant after = underLock(session, [](RtcpSession &s) { return s.participants[0]; });
    EXPECT_EQ(after.invalid, 1u);
    EXPECT_EQ(after.ssrc, 0u);
    EXPECT_EQ(after.hasNewData, before.hasNewData);
    EXPECT_EQ(after.sequence.maxSeq, before.sequence.maxSeq);
    EXPECT_EQ(after.sequence.probation, before.sequence.probation);
    // Still 1: SSRC 0 was not appended as a source of its own either.
    EXPECT_EQ(participantCount(session), 1);
}

TEST_F(SmallTable, DepartedEntryIsReusedOnlyOnceTheTableIsFull) {
    rtcpRTPPacketRecv(session, 0xA, 0, 0, 1);
    retireSource(session, 0xA);
    rtcpRTPPacketRecv(session, 0xB, 0, 0, 1);  // room left: appended
    // The two entries are the departed one and 0xB's, which is why the count is 2 while the walk
    // finds a single source.
    EXPECT_EQ(participantCount(session), 2);
    EXPECT_EQ(liveSources(session), (std::vector<uint32_t>{0xB}));
}

TEST_F(SmallTable, StopEmptiesTheTableAndTheNextSourceTakesTheFirstEntry) {
    rtcpRTPPacketRecv(session, 0xA, 0, 0, 1);
    rtcpRTPPacketRecv(session, 0xB, 0, 0, 1);
    EXPECT_EQ(rtcpStop(session), 0);
    EXPECT_EQ(participantCount(session), 0);
    // Reads past the count, now 0, on purpose: stopping has to wipe the entries themselves and not
    // merely lower the count.
    const RtcpParticipant cleared = underLock(session, [](RtcpSession &s) { return s.participants[1]; });
    EXPECT_EQ(cleared.ssrc, 0u);
    EXPECT_EQ(cleared.sequence.received, 0u);
    rtcpRTPPacketRecv(session, 0xC, 0, 0, 1);
    EXPECT_EQ(underLock(session, [](RtcpSession &s) { return s.participants[0].ssrc; }), 0xCu);
}

// A capacity of 0 is a valid way to open a session. Packets are accepted with result 0 and leave
// no source behind.
TEST_F(SmallTable, TableWithoutRoomAcceptsNoSource) {
    std::vector<uint64_t> bare = sessionMemory(0);
    RtcpSession *empty = rtcpOpenFrom(kOwnSsrc, 0, "me", 0, bare.data(), rtcpGetAllocationSize(0));
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(rtcpRTPPacketRecv(empty, 0xA, 0, 0, 1), 0);
    uint32_t ssrc = 7;
    EXPECT_EQ(rtcpGetEnumFirst(empty, &ssrc), -1);
    rtcpClose(empty);
}

// Builds `count` reports, the clock by which silent sources time out.
void buildReports(RtcpSession *session, int count) {
    uint8_t out[1470];
    for (int i = 0; i < count; ++i) {
        // Set up anew in each round so that the full 1470 bytes are offered again, whatever the
        // previous call left in the descriptor.
        RtcpBuffer buffer{sizeof(out), out};
        rtcpCreateRTCPPacket(session, &buffer);
    }
}

// An RR from `sender` with no blocks, as its bytes arrive.
int32_t receiveReport(RtcpSession *session, uint32_t sender) {
    // 0x80 is version 2 with a block count of 0, 201 is the RR type, and length 1 means two 32-bit
    // words in all, the header and the SSRC in network byte order.
    uint8_t rr[8] = {0x80, 201, 0, 1, static_cast<uint8_t>(sender >> 24), static_cast<uint8_t>(sender >> 16),
                     static_cast<uint8_t>(sender >> 8), static_cast<uint8_t>(sender)};
    RtcpBuffer buffer{sizeof(rr), rr};
    return rtcpProcessCompoundRTCPPacket(session, &buffer, 0);
}

// What a full table of three holds when a new source arrives, and which
// entry the newcomer takes.
struct ReuseCase {
    const char *name;
    void (*fill)(RtcpSession *session);  // leaves 0xA, 0xB and 0xC in entries 0, 1 and 2
    int32_t taken;                       // the newcomer's entry, or -1 for none
};

// Packet number 1 makes a new source valid at once, so a case can choose a source's state by the
// packet number alone.
void validSource(RtcpSession *session, uint32_t ssrc) { rtcpRTPPacketRecv(session, ssrc, 0, 0, 1); }
// Number 777 leaves a new source on probation. Sending it again counts as hearing the source but
// proves nothing, because the number does not advance.
void sourceOnProbation(RtcpSession *session, uint32_t ssrc) { rtcpRTPPacketRecv(session, ssrc, 0, 0, 777); }

// Together the rows fix the order in which entries are given up: a departed one first, then the
// one silent longest once five reports have passed, then the oldest on probation. If there is none
// of these, the newcomer stays out.
const ReuseCase kReuseCases[] = {
    {"all_valid_and_heard_keep_it_out",
     [](RtcpSession *s) {
         for (uint32_t ssrc : {0xAu, 0xBu, 0xCu}) validSource(s, ssrc);
     },
     -1},
    {"oldest_on_probation_is_reused",
     [](RtcpSession *s) {
         validSource(s, 0xA);
         // 0xB and 0xC are both on probation; 0xB came earlier, so its entry 1 goes.
         sourceOnProbation(s, 0xB);
         sourceOnProbation(s, 0xC);
     },
     1},
    {"a_sender_of_reports_is_no_stray",
     [](RtcpSession *s) {
         sourceOnProbation(s, 0xA);
         // A report proves a source even if its RTP packet left it on probation, and 0xB is known
         // through a report alone. That leaves 0xC in entry 2 as the one to replace.
         ASSERT_EQ(receiveReport(s, 0xA), 0);
         ASSERT_EQ(receiveReport(s, 0xB), 0);
         sourceOnProbation(s, 0xC);
     },
     2},
    {"silent_for_five_reports_times_out_first",
     [](RtcpSession *s) {
         validSource(s, 0xA);
         validSource(s, 0xB);
         sourceOnProbation(s, 0xC);
         for (int report = 0; report < 5; ++report) {
             buildReports(s, 1);
             // Numbers 2 to 6 carry on from packet 1, so 0xB stays both valid and heard while 0xA
             // falls silent for five reports. 0xA's entry is then taken although 0xC is on
             // probation.
             rtcpRTPPacketRecv(s, 0xB, 0, 0, static_cast<uint16_t>(2 + report));
             sourceOnProbation(s, 0xC);  // heard, but still unproven
         }
     },
     0},
    {"silent_for_four_reports_is_kept",
     [](RtcpSession *s) {
         validSource(s, 0xA);
         validSource(s, 0xB);
         ASSERT_EQ(receiveReport(s, 0xC), 0);
         // One report short of the limit: 0xA is silent for four, the other two are heard in each
         // round, and none is on probation, so no entry is free.
         for (int report = 0; report < 4; ++report) {
             buildReports(s, 1);
             rtcpRTPPacketRecv(s, 0xB, 0, 0, static_cast<uint16_t>(2 + report));
             receiveReport(s, 0xC);
         }
     },
     -1},
    {"longest_silent_goes_before_the_others",
     [](RtcpSession *s) {
         // By the end 0xA has been silent for 1 + 5 = 6 reports and the other two for 5. All three
         // have timed out, and the longest silence decides.
         validSource(s, 0xA);
         buildReports(s, 1);
         validSource(s, 0xB);
         validSource(s, 0xC);
         buildReports(s, 5);
     },
     0},
    {"departed_goes_before_timed_out_and_on_probation",
     [](RtcpSession *s) {
         validSource(s, 0xA);
         // Puts 0xA over the limit before the other two arrive, so the table ends up with one
         // timed out, one on probation and one departed source.
         buildReports(s, 5);
         sourceOnProbation(s, 0xB);
         validSource(s, 0xC);
         retireSource(s, 0xC);
     },
     2},
};

// Opens its own session of three entries in the test body, so each case starts from an empty
// table.
class FullTableReuse : public RtcpModuleTest, public ::testing::WithParamInterface<ReuseCase> {};

TEST_P(FullTableReuse, NewcomerTakesTheEntryTheRulesFree) {
    std::vector<uint64_t> memory = sessionMemory(3);
    RtcpSession *session = rtcpOpenFrom(kOwnSsrc, 0, "me", 3, memory.data(), rtcpGetAllocationSize(3));
    ASSERT_NE(session, nullptr);
    GetParam().fill(session);
    // Confirms that the setup filled the table without replacing an entry; otherwise the expected
    // index would mean nothing.
    ASSERT_EQ(participantCount(session), 3);
    // The result is 0 whether or not the newcomer gets an entry, so the outcome has to be read
    // from the table.
    ASSERT_EQ(rtcpRTPPacketRecv(session, 0xD, 0, 0, 500), 0);

    RtcpSourceInfo info{};
    const int32_t taken = GetParam().taken;
    if (taken < 0) {
        EXPECT_EQ(rtcpGetSourceInfo(session, 0xD, &info), RTCP_ERROR_UNKNOWN_SOURCE);
    } else {
        EXPECT_EQ(rtcpGetSourceInfo(session, 0xD, &info), 0);
        const RtcpParticipant entry = underLock(session, [&](RtcpSession &s) { return s.participants[taken]; });
        EXPECT_EQ(entry.ssrc, 0xDu);
        EXPECT_EQ(entry.sequence.maxSeq, 500) << "the entry starts afresh with the newcomer's packet";
        EXPECT_EQ(entry.sentReport, 0u);
    }
    rtcpClose(session);
}

INSTANTIATE_TEST_SUITE_P(Cases, FullTableReuse, ::testing::ValuesIn(kReuseCases),
                         [](const ::testing::TestParamInfo<ReuseCase> &param) { return std::string(param.param.name); });

class ParticipantEnumeration : public RtcpSessionTest {};

TEST_F(ParticipantEnumeration, EmptyTableEndsAtOnce) {
    // A marker: when the walk has no entry to give, it must return -1 and leave the caller's
    // variable alone.
    uint32_t ssrc = 0x5A5A5A5A;
    EXPECT_EQ(rtcpGetEnumFirst(session, &ssrc), -1);
    EXPECT_EQ(rtcpGetEnumNext(session, 3, &ssrc), -1);
    EXPECT_EQ(ssrc, 0x5A5A5A5Au);
    // Static because the callback is a plain function pointer and its lambda can capture nothing.
    // It is set to 0 below because a static keeps its value if the test is repeated.
    static int calls;
    calls = 0;
    // The result 1 means that the walk ran to its end, which holds for an empty table too; a
    // callback that stops the walk gives 0.
    EXPECT_EQ(rtcpEnumParticipants(session, [](RtcpSession *, uint32_t) -> int32_t {
                  ++calls;
                  return 0;
              }), 1);
    EXPECT_EQ(calls, 0);
}

// The four sources take entries 0 to 3. With 1 and 3 departed, the walk must give 0, then 2, then
// -1.
TEST_F(ParticipantEnumeration, IndicesSkipDepartedSources) {
    for (uint32_t s : {0xA, 0xB, 0xC, 0xD}) rtcpRTPPacketRecv(session, s, 0, 0, 1);
    retireSource(session, 0xB);
    retireSource(session, 0xD);
    uint32_t ssrc = 0;
    EXPECT_EQ(rtcpGetEnumFirst(session, &ssrc), 0);
    EXPECT_EQ(ssrc, 0xAu);
    EXPECT_EQ(rtcpGetEnumNext(session, -7, &ssrc), 0);  // any negative index starts at the first
    EXPECT_EQ(rtcpGetEnumNext(session, 0, &ssrc), 2);
    EXPECT_EQ(ssrc, 0xCu);
    ssrc = 0x5A;
    EXPECT_EQ(rtcpGetEnumNext(session, 2, &ssrc), -1);  // after the last live entry
    EXPECT_EQ(ssrc, 0x5Au);
    EXPECT_EQ(rtcpGetEnumNext(session, 1000, &ssrc), -1);
    // The largest int32_t has no successor, so stepping on from it must end the walk without
    // overflowing into a negative index, which would mean the first entry.
    EXPECT_EQ(rtcpGetEnumNext(session, INT32_MAX, &ssrc), -1);
}

TEST_F(ParticipantEnumeration, CallbackThatStopsIsCalledOnce) {
    rtcpRTPPacketRecv(session, 0xA, 0, 0, 1);
    rtcpRTPPacketRecv(session, 0xB, 0, 0, 1);
    static std::vector<uint32_t> seen;
    seen.clear();
    EXPECT_EQ(rtcpEnumParticipants(session, [](RtcpSession *, uint32_t ssrc) -> int32_t {
                  seen.push_back(ssrc);
                  // Any source after 0xA would show up in the list, so a single element proves
                  // that the nonzero result ended the walk.
                  return 1;
              }),
              0);
    EXPECT_EQ(seen, (std::vector<uint32_t>{0xA}));
}

TEST_F(ParticipantEnumeration, CallbackRunsUnlockedAndSeesSourcesAddedBehindIt) {
    rtcpRTPPacketRecv(session, 0xA, 0, 0, 1);
    static std::vector<uint32_t> seen;
    seen.clear();
    // The callback reaches into the session: with the lock held this would
    // deadlock.
    EXPECT_EQ(rtcpEnumParticipants(session, [](RtcpSession *s, uint32_t ssrc) -> int32_t {
                  seen.push_back(ssrc);
                  RtcpSourceInfo info{};
                  EXPECT_EQ(rtcpGetSourceInfo(s, ssrc, &info), 0);
                  // 0xB lands in entry 1 while the walk is at entry 0. The walk looks at the table
                  // again for its next step and so still reaches it.
                  if (ssrc == 0xA) rtcpRTPPacketRecv(s, 0xB, 0, 0, 1);
                  return 0;
              }),
              1);
    EXPECT_EQ(seen, (std::vector<uint32_t>{0xA, 0xB}));
}

TEST_F(ParticipantEnumeration, SourcesAreCreatedOnceWhenThreadsRaceOnThem) {
    constexpr int kThreads = 4;
    constexpr uint32_t kSources = 40;
    // Holds the threads back until all of them exist, so that they run into the same new sources
    // at nearly the same time.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            while (!go.load()) std::this_thread::yield();
            // The 40 sources fit in the table of 50, so none is refused or replaced, and a wrong
            // count can only come from the race.
            for (uint32_t s = 1; s <= kSources; ++s) rtcpRTPPacketRecv(session, 0x1000 + s, 0, 0, 1);
        });
    }
    go.store(true);
    for (std::thread &thread : threads) thread.join();
    std::vector<uint32_t> expected;
    for (uint32_t s = 1; s <= kSources; ++s) expected.push_back(0x1000 + s);
    std::vector<uint32_t> seen = liveSources(session);
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, expected);
    // The four threads deliver 160 packets for 40 sources; a lookup and creation not done under
    // one lock could add a source twice and raise this count.
    EXPECT_EQ(participantCount(session), static_cast<int32_t>(kSources));
}

TEST_F(ParticipantEnumeration, OpenGivesATableOf50) {
    EXPECT_EQ(underLock(session, [](RtcpSession &s) { return s.participantCapacity; }), 50);
    // Packet number 1 makes all of them valid and no report is built, so there is neither a stray
    // nor a timed out source to make way for number 51.
    for (uint32_t s = 1; s <= 51; ++s) rtcpRTPPacketRecv(session, s, 0, 0, 1);
    EXPECT_EQ(liveSources(session).size(), 50u);
    RtcpSourceInfo info{};
    EXPECT_EQ(rtcpGetSourceInfo(session, 51, &info), RTCP_ERROR_UNKNOWN_SOURCE);
}

}  // namespace

namespace {

class StrangersDatagrams : public RtcpSessionTest {};

// Sixty spoofed sources of one packet each, none in sequence, fill the
// table of 50 and more; a real stream that follows is still tracked, and
// only it is reported on once it is valid.
TEST_F(StrangersDatagrams, SpoofedSourcesOnProbationNeverKeepARealSourceOut) {
    for (uint32_t i = 0; i < 60; ++i) {
        ASSERT_EQ(rtcpRTPPacketRecv(session, 0x7000 + i, 0, 0, static_cast<uint16_t>(9000 + 37 * i)), 0);
    }
    // Sixty arrived and fifty are held: the last ten took over entries of earlier sources still on
    // probation.
    ASSERT_EQ(participantCount(session), 50);
    constexpr uint32_t kReal = 0xCAFE;
    ASSERT_EQ(rtcpRTPPacketRecv(session, kReal, 0, 0, 300), 0);
    RtcpSourceInfo info{};
    EXPECT_EQ(rtcpGetSourceInfo(session, kReal, &info), 0);
    // The first packet, 300, leaves the real source on probation; the consecutive numbers from 301
    // on make it valid.
    for (uint16_t seq = 301; seq <= 310; ++seq) ASSERT_EQ(rtcpRTPPacketRecv(session, kReal, seq, seq, seq), 0);

    uint8_t out[1470];
    RtcpBuffer buffer{sizeof(out), out};
    ASSERT_EQ(rtcpCreateRTCPPacket(session, &buffer), 0);
    EXPECT_EQ(out[0] & 0x1F, 1) << "one block: the real source's";
    // This session has sent no RTP, so the report is an RR: header in bytes 0 to 3, own SSRC in 4
    // to 7, and the first block from byte 8. Within the block, byte 12 is the fraction lost and 13
    // to 15 the cumulative loss.
    EXPECT_EQ((uint32_t{out[8]} << 24) | (uint32_t{out[9]} << 16) | (uint32_t{out[10]} << 8) | out[11], kReal);
    EXPECT_EQ(out[13] | out[14] | out[15], 0) << "nothing lost";

    // Once valid, a flood of new spoofs cannot push it out.
    for (uint32_t i = 0; i < 60; ++i) rtcpRTPPacketRecv(session, 0x8000 + i, 0, 0, static_cast<uint16_t>(20 + 3 * i));
    EXPECT_EQ(rtcpGetSourceInfo(session, kReal, &info), 0);
}

}  // namespace
