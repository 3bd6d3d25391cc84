#include "metrics/ServiceHealth.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using Clock = CServiceHealth::Clock;

TEST(ServiceHealthTest, AFailedStoreIsUnhealthyUntilAStoreWorksOrItsWindowPasses) {
    CServiceHealth health;
    health.SetListenerAccepting(true);
    const Clock::time_point t0 = Clock::now();
    std::string reason;
    EXPECT_TRUE(health.IsHealthy(reason, t0));

    health.RecordStoreFailed(t0);
    EXPECT_FALSE(health.IsHealthy(reason, t0));
    EXPECT_EQ(reason, "storing mail failed in the last minute");
    // Within the window it stays unhealthy; at its end, with no new failure, healthy again.
    EXPECT_FALSE(health.IsHealthy(
        reason, t0 + CServiceHealth::kStoreFailureWindow - std::chrono::seconds(1)));
    EXPECT_TRUE(health.IsHealthy(reason, t0 + CServiceHealth::kStoreFailureWindow));

    // A later failure starts the window again; one stored message ends it at once.
    health.RecordStoreFailed(t0 + std::chrono::seconds(100));
    EXPECT_FALSE(health.IsHealthy(reason, t0 + std::chrono::seconds(101)));
    health.RecordStored(t0 + std::chrono::seconds(102));
    EXPECT_TRUE(health.IsHealthy(reason, t0 + std::chrono::seconds(103)));
    EXPECT_EQ(reason, "");
}

TEST(ServiceHealthTest, EveryReasonIsNamed) {
    CServiceHealth health;
    health.SetDatabaseAnswered(false);
    health.RecordStoreFailed();
    std::string reason;
    EXPECT_FALSE(health.IsHealthy(reason));
    EXPECT_EQ(reason,
              "SMTP listener not accepting connections; database did not answer the last poll; "
              "storing mail failed in the last minute");
}

}  // namespace
