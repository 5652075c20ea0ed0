// The RTP module: counted start and stop, the local address rules, the
// table of the host's addresses, and the failures of each start step.
#include <string>

#include "rtp_test_support.h"

namespace {

// Drives the module's counted start and stop and reads its global state directly, since rtpModule
// outlives each test. A first start runs in a fixed order: the core, the host's addresses and the
// random generator, then an engine use; a later start repeats only the core and engine steps.
// Faults armed at single steps show what a failed start leaves behind, and QelCBaseEnd returning
// QEL_ERROR_INVALID serves as proof that no core start is left open. The local address is separate
// from all this and stays until it is set again.
bool generatorSeeded() { return rtpModule.randomGenerator.state != 0; }

class RtpModuleTest : public ::testing::Test {
protected:
    void SetUp() override {
        QelFaultReset();
        // The count is global, so a start left open by an earlier test would turn this test's
        // first start into a later one.
        ASSERT_EQ(rtpModule.initCount, 0);
    }
    void TearDown() override {
        QelFaultReset();
        while (rtpModule.initCount > 0) rtpEnd();
        // Needed besides the stops, because rtpEnd does not clear the local address and the next
        // test would inherit it.
        rtpSetLocalAddress(0);
    }
};

TEST_F(RtpModuleTest, CountsUsersAndSetsUpOnlyOnTheFirstStart) {
    ASSERT_EQ(rtpInit(), 0);
    const QelRandomGenerator seeded = rtpModule.randomGenerator;
    EXPECT_TRUE(generatorSeeded());
    ASSERT_EQ(rtpInit(), 0);
    EXPECT_EQ(rtpModule.initCount, 2);
    // The fault points count their calls even when no fault is armed, which shows how often a step
    // ran.
    EXPECT_EQ(QelFaultCallCount(QelFaultPoint::HostLocalGetAddress), 1) << "host addresses read once";
    EXPECT_EQ(rtpModule.randomGenerator.state, seeded.state) << "seeded once";
    EXPECT_EQ(QelFaultCallCount(QelFaultPoint::SelectConstruct), 2) << "an engine use per start";

    rtpEnd();
    EXPECT_EQ(rtpModule.initCount, 1);
    EXPECT_TRUE(generatorSeeded()) << "cleared only by the last stop";
    rtpEnd();
    EXPECT_EQ(rtpModule.initCount, 0);
    EXPECT_FALSE(generatorSeeded());
    EXPECT_EQ(QelCBaseEnd(), QEL_ERROR_INVALID) << "every core start was stopped";
}

TEST_F(RtpModuleTest, HostAddressTableHoldsLoopbackAndEndsAtTheFirstZero) {
    ASSERT_EQ(rtpInit(), 0);
    EXPECT_TRUE(rtpIsLocalAddress(kLoopback));
    EXPECT_FALSE(rtpIsLocalAddress(kOtherLoopback)) << "on loopback, but not one of the host's addresses";
    // Zero marks the end of the list, so it cannot count as an address.
    EXPECT_FALSE(rtpIsLocalAddress(0));

    for (uint32_t &entry : rtpModule.localIpTable.ip) entry = 0;
    rtpModule.localIpTable.ip[0] = 0x0A000001;
    rtpModule.localIpTable.ip[1] = 0x0A000002;
    // Entry 2 stays zero, so the search stops there and reaches neither this entry nor the last
    // one.
    rtpModule.localIpTable.ip[3] = 0x0A000004;  // behind the end of the list
    rtpModule.localIpTable.ip[kQelHostAddressTableSize - 1] = 0x0A000005;
    EXPECT_TRUE(rtpIsLocalAddress(0x0A000001));
    EXPECT_TRUE(rtpIsLocalAddress(0x0A000002));
    EXPECT_FALSE(rtpIsLocalAddress(0x0A000004));
    EXPECT_FALSE(rtpIsLocalAddress(0));
    // Leaves no zero in the table, so the search has to stop at the table's size; the last entry
    // is 0x0B000000 plus that size.
    for (uint32_t i = 0; i < kQelHostAddressTableSize; ++i) rtpModule.localIpTable.ip[i] = 0x0B000000 + i + 1;
    EXPECT_TRUE(rtpIsLocalAddress(0x0B000000 + kQelHostAddressTableSize)) << "a full table is searched to its end";
    EXPECT_FALSE(rtpIsLocalAddress(0));
}

struct InitExCase {
    const char *name;
    bool injectFault;
    int32_t status;
    bool addressStored;
};

// Named in test output by what it covers.
void PrintTo(const InitExCase &c, std::ostream *out) { *out << c.name; }

class RtpInitExTest : public RtpModuleTest, public ::testing::WithParamInterface<InitExCase> {};

TEST_P(RtpInitExTest, StoresTheAddressUnlessTheStartGaveMinusOne) {
    const InitExCase &c = GetParam();
    // Differs from the address passed to rtpInitEx, so the check can tell a stored address from a
    // kept one.
    rtpSetLocalAddress(0x7F000009);
    if (c.injectFault) QelFaultArm(QelFaultPoint::CBaseInit, 0, c.status);
    EXPECT_EQ(rtpInitEx(kLoopback), c.status);
    // Only -1 keeps the old address. Another failure status is returned just the same, yet the new
    // address is stored although the module did not start.
    EXPECT_EQ(rtpModule.localAddress, c.addressStored ? kLoopback : 0x7F000009u);
}

INSTANTIATE_TEST_SUITE_P(Results, RtpInitExTest,
                         ::testing::Values(InitExCase{"Success", false, 0, true},
                                           InitExCase{"MinusOne", true, -1, false},
                                           InitExCase{"OtherFailure", true, QEL_ERROR_INJECTED, true}),
                         [](const ::testing::TestParamInfo<InitExCase> &param) { return param.param.name; });

TEST_F(RtpModuleTest, LocalAddressSetBeforeTheStartSurvivesItAndTheStop) {
    EXPECT_EQ(rtpSetLocalAddress(kOtherLoopback), 0);
    ASSERT_EQ(rtpInit(), 0);
    EXPECT_EQ(rtpModule.localAddress, kOtherLoopback);
    rtpEnd();
    EXPECT_EQ(rtpModule.localAddress, kOtherLoopback);
}

struct StartFailureCase {
    const char *name;
    QelFaultPoint point;
    bool tableFilled;  // the failing step came after the host addresses were read
};

// Named in test output by what it covers.
void PrintTo(const StartFailureCase &c, std::ostream *out) { *out << c.name; }

class RtpStartFailureTest : public RtpModuleTest, public ::testing::WithParamInterface<StartFailureCase> {};

TEST_P(RtpStartFailureTest, FirstStartReturnsTheCoreStatusAndStopsTheCore) {
    const StartFailureCase &c = GetParam();
    // The table and the generator may still hold values from an earlier test, which would look
    // like the work of the failing start.
    for (uint32_t &entry : rtpModule.localIpTable.ip) entry = 0;
    rtpModule.randomGenerator = QelRandomGenerator{};
    QelFaultArm(c.point, 0, -4242);
    EXPECT_EQ(rtpInit(), -4242);
    EXPECT_EQ(rtpModule.initCount, 0);
    EXPECT_EQ(QelCBaseEnd(), QEL_ERROR_INVALID) << "the core is not left started";
    EXPECT_EQ(rtpIsLocalAddress(kLoopback), c.tableFilled);
    // One flag serves both checks because seeding falls between reading the addresses and the
    // engine step. A start that fails at the engine leaves both filled in, with the count still 0.
    EXPECT_EQ(generatorSeeded(), c.tableFilled);

    // An armed fault fires once, so the same step now passes without a reset.
    ASSERT_EQ(rtpInit(), 0) << "a later start succeeds";
    EXPECT_EQ(rtpModule.initCount, 1);
}

INSTANTIATE_TEST_SUITE_P(Steps, RtpStartFailureTest,
                         ::testing::Values(StartFailureCase{"CoreStart", QelFaultPoint::CBaseInit, false},
                                           StartFailureCase{"HostAddresses", QelFaultPoint::HostLocalGetAddress,
                                                            false},
                                           StartFailureCase{"Engine", QelFaultPoint::SelectConstruct, true}),
                         [](const ::testing::TestParamInfo<StartFailureCase> &param) { return param.param.name; });

TEST_F(RtpModuleTest, LaterStartWhoseEngineFailsKeepsTheCount) {
    ASSERT_EQ(rtpInit(), 0);
    QelFaultArm(QelFaultPoint::SelectConstruct, 0, -4243);
    EXPECT_EQ(rtpInit(), -4243);
    // The failed start gave back its own core start and left the first user's alone, so the single
    // rtpEnd below balances everything.
    EXPECT_EQ(rtpModule.initCount, 1);
    EXPECT_TRUE(generatorSeeded());
    rtpEnd();
    EXPECT_EQ(QelCBaseEnd(), QEL_ERROR_INVALID) << "starts and stops of the core balance";
}

TEST(RtpVersion, ReportsTheVersionAndTheHeaderLength) {
    EXPECT_EQ(std::string(rtpGetVersion()), "4.3.0.0");
    // One byte for each part of the version string: 4, 3, 0 and 0.
    EXPECT_EQ(rtpGetVersionNum(), 0x04030000u);
    EXPECT_EQ(rtpGetHeaderLength(), 12);
}

}  // namespace
