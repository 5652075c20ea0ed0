// Starting and stopping the RTCP module: the count of users, the local
// address, the host's own addresses and every failing start step.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <string>

#include "session_fixture.h"

namespace {

// Asks the socket itself which IP it is bound to, so a test sees what the bind did and not what
// the module remembers. A result of 0 means bound to no particular address.
uint32_t boundIp(RtcpSession *session) {
    QelAddress local{};
    EXPECT_EQ(QelSocketGetLocalAddress(&session->socket, &local), 0);
    return local.ipv4.ip;
}

// Starts nothing itself: each test drives the user count from 0, and TearDown ends whatever starts
// are left, even after an assertion has cut the test short.
class ModuleStart : public ::testing::Test {
protected:
    void SetUp() override {
        QelFaultReset();
        ASSERT_EQ(rtcpModule.initCount, 0);
    }
    void TearDown() override {
        // Disarms before ending, because a test can leave a fault armed that did not fire, as
        // LaterStartReadsNoHostAddresses does.
        QelFaultReset();
        while (rtcpModule.initCount > 0) rtcpEnd();
    }
};

TEST_F(ModuleStart, CountsItsUsersAndReadsTheHostAddressesOnce) {
    ASSERT_EQ(rtcpInit(), 0);
    ASSERT_EQ(rtcpInit(), 0);
    EXPECT_EQ(rtcpModule.initCount, 2);
    EXPECT_EQ(QelFaultCallCount(QelFaultPoint::HostLocalGetAddress), 1);
    // Both starts construct an engine, unlike the host addresses, which are read by the first
    // start alone.
    EXPECT_EQ(QelFaultCallCount(QelFaultPoint::SelectConstruct), 2);
    EXPECT_EQ(isLocalAddress(kLoopback), 1);
    EXPECT_EQ(rtcpEnd(), 0);
    EXPECT_EQ(rtcpEnd(), 0);
    EXPECT_EQ(rtcpModule.initCount, 0);
    EXPECT_EQ(QelCBaseEnd(), QEL_ERROR_INVALID);  // every core start was matched
}

TEST_F(ModuleStart, LocalAddressSetBeforeTheFirstStartIsLost) {
    rtcpSetLocalAddress(kLoopback + 1);
    ASSERT_EQ(rtcpInit(), 0);
    EXPECT_EQ(rtcpModule.localAddress, 0u);
    RtcpSession *session = rtcpOpen(kOwnSsrc, 0, "me");
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(boundIp(session), 0u);
    rtcpClose(session);
}

// The address is taken when a session opens. Changing it afterwards affects later openings, while
// the first socket keeps the address it was bound to.
TEST_F(ModuleStart, SessionsBindToTheLocalAddressOfTheirOpening) {
    ASSERT_EQ(rtcpInitEx(kLoopback + 1), 0);
    RtcpSession *first = rtcpOpen(kOwnSsrc, 0, "me");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(boundIp(first), kLoopback + 1);

    EXPECT_EQ(rtcpSetLocalAddress(kLoopback + 2), 0);
    RtcpSession *second = rtcpOpen(kOwnSsrc, 0, "me");
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(boundIp(second), kLoopback + 2);
    EXPECT_EQ(boundIp(first), kLoopback + 1);

    // A later start keeps the address; only the first one resets it.
    ASSERT_EQ(rtcpInit(), 0);
    EXPECT_EQ(rtcpModule.localAddress, kLoopback + 2);
    rtcpClose(first);
    rtcpClose(second);
}

// One start step made to fail. The injected -777 comes back unchanged from the core step; failures
// of the other steps are reported as RTCP_ERROR_INIT.
struct StartFaultCase {
    const char *name;
    QelFaultPoint point;
    int32_t result;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in place of the
// struct's raw bytes.
void PrintTo(const StartFaultCase &c, std::ostream *os) { *os << c.name; }

class StartFault : public ModuleStart, public ::testing::WithParamInterface<StartFaultCase> {};

TEST_P(StartFault, LeavesNothingStartedAndTheCountAsItWas) {
    const int fdsBefore = openDescriptorCount();
    // A marker that differs from both 0 and the requested kLoopback + 1, so the final check can
    // tell untouched, reset and applied apart.
    rtcpModule.localAddress = kLoopback + 5;
    QelFaultArm(GetParam().point, 0, -777);
    EXPECT_EQ(rtcpInitEx(kLoopback + 1), GetParam().result);
    EXPECT_TRUE(QelFaultFired());
    EXPECT_EQ(rtcpModule.initCount, 0);
    EXPECT_EQ(QelCBaseEnd(), QEL_ERROR_INVALID);  // the core was stopped again
    EXPECT_EQ(openDescriptorCount(), fdsBefore);          // and the engine destroyed
    // The reset to 0 comes before the host addresses are read.
    const bool resetDone = GetParam().point == QelFaultPoint::HostLocalGetAddress;
    // For "timer_queue" the marker kLoopback + 5 survives; for "host_addresses" it is already 0.
    // The requested address shows up in neither case.
    EXPECT_EQ(rtcpModule.localAddress, resetDone ? 0u : kLoopback + 5);

    QelFaultReset();
    ASSERT_EQ(rtcpInit(), 0);  // a later start works
    EXPECT_EQ(rtcpModule.initCount, 1);
}

INSTANTIATE_TEST_SUITE_P(Steps, StartFault,
                         ::testing::Values(StartFaultCase{"core", QelFaultPoint::CBaseInit, -777},
                                           StartFaultCase{"engine", QelFaultPoint::SelectConstruct, RTCP_ERROR_INIT},
                                           StartFaultCase{"timer_queue", QelFaultPoint::SelectGetTimeoutInfo,
                                                          RTCP_ERROR_INIT},
                                           StartFaultCase{"host_addresses", QelFaultPoint::HostLocalGetAddress,
                                                          RTCP_ERROR_INIT}),
                         [](const ::testing::TestParamInfo<StartFaultCase> &param) {
                             // The name becomes part of the test's name, where GoogleTest accepts
                             // only letters, digits and underscores.
                             return std::string(param.param.name);
                         });

TEST_F(ModuleStart, LaterStartFailingKeepsTheFirst) {
    ASSERT_EQ(rtcpInit(), 0);
    rtcpSetLocalAddress(kLoopback + 3);
    // A step that a second start still goes through; failing the host address read would have no
    // effect here.
    QelFaultArm(QelFaultPoint::SelectGetTimeoutInfo, 0, -777);
    EXPECT_EQ(rtcpInitEx(kLoopback + 4), RTCP_ERROR_INIT);
    EXPECT_EQ(rtcpModule.initCount, 1);
    EXPECT_EQ(rtcpModule.localAddress, kLoopback + 3);
    // The module's engine still works for a session.
    RtcpSession *session = rtcpOpen(kOwnSsrc, 0, "me");
    ASSERT_NE(session, nullptr);
    rtcpClose(session);
    EXPECT_EQ(rtcpEnd(), 0);
}

TEST_F(ModuleStart, LaterStartReadsNoHostAddresses) {
    ASSERT_EQ(rtcpInit(), 0);
    QelFaultArm(QelFaultPoint::HostLocalGetAddress, 0, -777);
    EXPECT_EQ(rtcpInit(), 0);
    EXPECT_FALSE(QelFaultFired());
}

// Works on the module's global table without starting the module, so the contents are saved and
// put back around each test.
class OwnAddresses : public ::testing::Test {
protected:
    void SetUp() override { std::memcpy(saved, rtcpModule.localIpTable.ip, sizeof(saved)); }
    void TearDown() override { std::memcpy(rtcpModule.localIpTable.ip, saved, sizeof(saved)); }
    // Must have as many entries as the module's table, since its size sets how many bytes both
    // copies move.
    uint32_t saved[20];
};

// Entry 1 stays 0 and ends the search, so the address in entry 2 is not found although it is
// there.
TEST_F(OwnAddresses, ZeroEndsTheTableAndIsNeverLocal) {
    std::fill(std::begin(rtcpModule.localIpTable.ip), std::end(rtcpModule.localIpTable.ip), 0u);
    rtcpModule.localIpTable.ip[0] = kLoopback;
    rtcpModule.localIpTable.ip[2] = 0x0A000001;  // behind the end of the list
    EXPECT_EQ(isLocalAddress(kLoopback), 1);
    EXPECT_EQ(isLocalAddress(0x0A000001), 0);
    EXPECT_EQ(isLocalAddress(0), 0);
}

TEST_F(OwnAddresses, FullTableIsSearchedToItsLastEntryOnly) {
    // Entries run from 0x0A000001 to 0x0A000001 + 19 = 0x0A000014. With no zero among them, only
    // the table's size can stop the search.
    for (uint32_t i = 0; i < 20; ++i) rtcpModule.localIpTable.ip[i] = 0x0A000001 + i;
    EXPECT_EQ(isLocalAddress(0x0A000001), 1);
    EXPECT_EQ(isLocalAddress(0x0A000014), 1);  // the twentieth
    EXPECT_EQ(isLocalAddress(0x0A000015), 0);  // the sanitizer build sees any read past the table
    EXPECT_EQ(isLocalAddress(0), 0);
}

}  // namespace
