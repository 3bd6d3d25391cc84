/*
 * Checks that CRelayStageTimes sums stage times weighted by how many messages waited on each step
 * and summarises them per message.
 */
#include "metrics/RelayStageTimes.h"

#include <gtest/gtest.h>

#include <chrono>

using namespace std::chrono_literals;

TEST(RelayStageTimesTest, BatchStepsCountOnceForEveryMessageOfTheBatch) {
    CRelayStageTimes times;
    EXPECT_EQ(times.Summary(), "");
    times.Add(CRelayStageTimes::kCheck, 10us);
    times.Add(CRelayStageTimes::kCheck, 30us);
    times.Add(CRelayStageTimes::kFlush, 2ms, 4);  // one flush that four messages waited for
    times.Add(CRelayStageTimes::kFlush, 1ms, 1);
    times.AddBatch(4);
    times.AddBatch(1);
    // check 20 = (10 + 30) / 2 and flush 1800 = (2000 × 4 + 1000 × 1) / 5; stages never added show
    // 0.
    EXPECT_EQ(times.Summary(),
              "5 messages in 2 batches; average per message in us: check 20 wait 0 write 0 "
              "flush 1800 commit 0 answer 0");
    times.Reset();
    EXPECT_EQ(times.Summary(), "");
}
