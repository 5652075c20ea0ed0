// Shared fixtures of the RTCP session tests: the module started around each
// test, sessions opened on loopback, and a look at a session's state under
// its lock.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "core/fault.h"
#include "qelrtp_rtcp.h"
#include "rtcp/rtcp_session.h"

inline constexpr uint32_t kLoopback = 0x7F000001;
inline constexpr uint32_t kOwnSsrc = 0x11111111;

// Runs `read` on the session with its lock held, so that the test sees the
// state as the engine's thread would.
template <typename Read>
auto underLock(RtcpSession *session, Read read) {
    QelLockGet(&session->lock);
    auto result = read(*session);
    QelLockRelease(&session->lock);
    return result;
}

// Retires a source as a BYE does: invalid set, SSRC 0.
inline void retireSource(RtcpSession *session, uint32_t ssrc) {
    QelLockGet(&session->lock);
    RtcpParticipant *entry = findParticipant(session, ssrc);
    ASSERT_NE(entry, nullptr);
    entry->invalid = 1;
    entry->ssrc = 0;
    QelLockRelease(&session->lock);
}

// Descriptors open in this process.
inline int openFdCount() {
    int count = 0;
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    while (readdir(dir) != nullptr) ++count;
    closedir(dir);
    return count;
}

// The module started for one test, and stopped after it.
class RtcpModuleTest : public ::testing::Test {
protected:
    void SetUp() override {
        QelFaultReset();
        rtcpSetReportPeriod(5'000'000'000ULL);
        ASSERT_EQ(rtcpInit(), 0);
    }
    void TearDown() override {
        QelFaultReset();
        rtcpEnd();
    }
};

// One session on a port the system chooses, closed after the test.
class RtcpSessionTest : public RtcpModuleTest {
protected:
    void SetUp() override {
        RtcpModuleTest::SetUp();
        session = rtcpOpen(kOwnSsrc, 0, "me@example.net");
        ASSERT_NE(session, nullptr);
    }
    void TearDown() override {
        if (session != nullptr) rtcpClose(session);
        RtcpModuleTest::TearDown();
    }

    RtcpSession *session = nullptr;
};

// Caller memory for rtcpOpenFrom, aligned for the record.
inline std::vector<uint64_t> sessionMemory(int32_t maxParticipants) {
    const int32_t bytes = rtcpGetAllocationSize(maxParticipants);
    return std::vector<uint64_t>(static_cast<size_t>(bytes) / sizeof(uint64_t) + 1);
}
