// The load run, shortened: 100 sessions on one engine thread for 6 seconds.
// Every packet sent is received (or dropped by the kernel, which counts it),
// and every attached session's reports come at the period and carry the
// loss and sequence figures of what was sent.
#include <gtest/gtest.h>

#include "bench/load_run.h"

TEST(Load, HundredSessionsAccountEveryPacketAndReportOnTime) {
    load::Config config;
    config.pairs = 50;
    config.seconds = 6;
    const load::Result result = load::run(config);
    for (const std::string &failure : result.failures) ADD_FAILURE() << failure;
    EXPECT_TRUE(result.passed) << result.summary;
    EXPECT_EQ(result.sent, 100u * 6u * 50u);
    std::printf("%s\n", result.summary.c_str());
}
