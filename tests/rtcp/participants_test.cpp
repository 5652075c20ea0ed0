// The participant table: creation, reuse of departed entries, and the walk
// over the live ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "session_fixture.h"

namespace {

std::vector<uint32_t> liveSources(RtcpSession *session) {
    std::vector<uint32_t> sources;
    uint32_t ssrc = 0;
    for (int32_t i = rtcpGetEnumFirst(session, &ssrc); i >= 0; i = rtcpGetEnumNext(session, i, &ssrc)) {
        sources.push_back(ssrc);
    }
    return sources;
}

int32_t participantCount(RtcpSession *session) {
    return underLock(session, [](RtcpSession &s) { return s.participantCount; });
}

// A session with room for two sources.
class SmallTable : public RtcpModuleTest {
protected:
    void SetUp() override {
        RtcpModuleTest::SetUp();
        memory = sessionMemory(2);
        session = rtcpOpenFrom(kOwnSsrc, 0, "me", 2, memory.data(), rtcpGetAllocationSize(2));
        ASSERT_NE(session, nullptr);
    }
    void TearDown() override {
        rtcpClose(session);
        RtcpModuleTest::TearDown();
    }

    std::vector<uint64_t> memory;
    RtcpSession *session = nullptr;
};

TEST_F(SmallTable, FullTableIgnoresANewSourceUntilAnEntryIsRetired) {
    EXPECT_EQ(rtcpRTPPacketRecv(session, 0xA, 0, 0, 1), 0);
    EXPECT_EQ(rtcpRTPPacketRecv(session, 0xB, 0, 0, 1), 0);
    EXPECT_EQ(rtcpRTPPacketRecv(session, 0xC, 0, 0, 1), 0);
    EXPECT_EQ(liveSources(session), (std::vector<uint32_t>{0xA, 0xB}));
    RtcpSourceInfo info{};
    EXPECT_EQ(rtcpGetSourceInfo(session, 0xC, &info), RTCP_ERROR_UNKNOWN_SOURCE);

    retireSource(session, 0xA);
    EXPECT_EQ(liveSources(session), (std::vector<uint32_t>{0xB}));
    EXPECT_EQ(rtcpRTPPacketRecv(session, 0xC, 0, 0, 2), 0);
    EXPECT_EQ(liveSources(session), (std::vector<uint32_t>{0xC, 0xB}));

    // The reused entry starts afresh: no trace of the departed source.
    const RtcpParticipant entry = underLock(session, [](RtcpSession &s) { return s.participants[0]; });
    EXPECT_EQ(entry.invalid, 0u);
    EXPECT_EQ(entry.reportToSource.ssrc, 0xCu);
    EXPECT_EQ(entry.sequence.probation, 1);
    EXPECT_EQ(entry.sequence.maxSeq, 2);
    EXPECT_EQ(participantCount(session), 2);
}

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
    EXPECT_EQ(participantCount(session), 1);
}

TEST_F(SmallTable, DepartedEntryIsReusedOnlyOnceTheTableIsFull) {
    rtcpRTPPacketRecv(session, 0xA, 0, 0, 1);
    retireSource(session, 0xA);
    rtcpRTPPacketRecv(session, 0xB, 0, 0, 1);  // room left: appended
    EXPECT_EQ(participantCount(session), 2);
    EXPECT_EQ(liveSources(session), (std::vector<uint32_t>{0xB}));
}

TEST_F(SmallTable, StopEmptiesTheTableAndTheNextSourceTakesTheFirstEntry) {
    rtcpRTPPacketRecv(session, 0xA, 0, 0, 1);
    rtcpRTPPacketRecv(session, 0xB, 0, 0, 1);
    EXPECT_EQ(rtcpStop(session), 0);
    EXPECT_EQ(participantCount(session), 0);
    const RtcpParticipant cleared = underLock(session, [](RtcpSession &s) { return s.participants[1]; });
    EXPECT_EQ(cleared.ssrc, 0u);
    EXPECT_EQ(cleared.sequence.received, 0u);
    rtcpRTPPacketRecv(session, 0xC, 0, 0, 1);
    EXPECT_EQ(underLock(session, [](RtcpSession &s) { return s.participants[0].ssrc; }), 0xCu);
}

TEST_F(SmallTable, TableWithoutRoomAcceptsNoSource) {
    std::vector<uint64_t> bare = sessionMemory(0);
    RtcpSession *empty = rtcpOpenFrom(kOwnSsrc, 0, "me", 0, bare.data(), rtcpGetAllocationSize(0));
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(rtcpRTPPacketRecv(empty, 0xA, 0, 0, 1), 0);
    uint32_t ssrc = 7;
    EXPECT_EQ(rtcpGetEnumFirst(empty, &ssrc), -1);
    rtcpClose(empty);
}

class ParticipantEnumeration : public RtcpSessionTest {};

TEST_F(ParticipantEnumeration, EmptyTableEndsAtOnce) {
    uint32_t ssrc = 0x5A5A5A5A;
    EXPECT_EQ(rtcpGetEnumFirst(session, &ssrc), -1);
    EXPECT_EQ(rtcpGetEnumNext(session, 3, &ssrc), -1);
    EXPECT_EQ(ssrc, 0x5A5A5A5Au);
    static int calls;
    calls = 0;
    EXPECT_EQ(rtcpEnumParticipants(session, [](RtcpSession *, uint32_t) -> int32_t {
                  ++calls;
                  return 0;
              }), 1);
    EXPECT_EQ(calls, 0);
}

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
    EXPECT_EQ(rtcpGetEnumNext(session, INT32_MAX, &ssrc), -1);
}

TEST_F(ParticipantEnumeration, CallbackThatStopsIsCalledOnce) {
    rtcpRTPPacketRecv(session, 0xA, 0, 0, 1);
    rtcpRTPPacketRecv(session, 0xB, 0, 0, 1);
    static std::vector<uint32_t> seen;
    seen.clear();
    EXPECT_EQ(rtcpEnumParticipants(session, [](RtcpSession *, uint32_t ssrc) -> int32_t {
                  seen.push_back(ssrc);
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
                  if (ssrc == 0xA) rtcpRTPPacketRecv(s, 0xB, 0, 0, 1);
                  return 0;
              }),
              1);
    EXPECT_EQ(seen, (std::vector<uint32_t>{0xA, 0xB}));
}

TEST_F(ParticipantEnumeration, SourcesAreCreatedOnceWhenThreadsRaceOnThem) {
    constexpr int kThreads = 4;
    constexpr uint32_t kSources = 40;
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            while (!go.load()) std::this_thread::yield();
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
    EXPECT_EQ(participantCount(session), static_cast<int32_t>(kSources));
}

TEST_F(ParticipantEnumeration, OpenGivesATableOf50) {
    EXPECT_EQ(underLock(session, [](RtcpSession &s) { return s.participantCapacity; }), 50);
    for (uint32_t s = 1; s <= 51; ++s) rtcpRTPPacketRecv(session, s, 0, 0, 1);
    EXPECT_EQ(liveSources(session).size(), 50u);
    RtcpSourceInfo info{};
    EXPECT_EQ(rtcpGetSourceInfo(session, 51, &info), RTCP_ERROR_UNKNOWN_SOURCE);
}

}  // namespace
