// The core's start and stop are counted: each stop undoes one start.
#include "core/fault.h"
#include "core_fixtures.h"

namespace {

TEST(CoreBase, EachStopUndoesOneStartAndAStrayStopIsRefused) {
    EXPECT_EQ(QelCBaseEnd(), QEL_ERROR_INVALID);
    ASSERT_EQ(QelCBaseInit(), 0);
    ASSERT_EQ(QelCBaseInit(), 0);
    EXPECT_EQ(QelCBaseEnd(), 0);
    EXPECT_EQ(QelCBaseEnd(), 0);
    EXPECT_EQ(QelCBaseEnd(), QEL_ERROR_INVALID);
}

TEST(CoreBase, InjectedStartFailureCountsNoStart) {
    QelFaultReset();
    QelFaultArm(QelFaultPoint::CBaseInit, 0, -42);
    EXPECT_EQ(QelCBaseInit(), -42);
    EXPECT_EQ(QelCBaseEnd(), QEL_ERROR_INVALID);
    QelFaultDisable();
}

}  // namespace
