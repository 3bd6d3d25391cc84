// The brake on failed logins: free failures, a growing delay, forgetting, bounded memory.
#include "smtp/auth/AuthBrake.h"

#include <gtest/gtest.h>

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(AuthBrakeTest, DelaysGrowPerAddressAfterTheFreeFailures) {
    CAuthBrake::Options options;
    options.freeFailures = 2;
    options.firstDelay = milliseconds(1000);
    options.maxDelay = milliseconds(5000);
    CAuthBrake brake(options);
    const auto t = CAuthBrake::Clock::now();
    const milliseconds expected[] = {milliseconds(0),    milliseconds(0),    milliseconds(1000),
                                     milliseconds(2000), milliseconds(4000), milliseconds(5000),
                                     milliseconds(5000)};
    for (auto delay : expected) EXPECT_EQ(brake.RecordFailure("192.0.2.1", t).delay, delay);
    EXPECT_EQ(brake.Failures("192.0.2.1", t), 7);
    // Another address has its own count.
    EXPECT_EQ(brake.RecordFailure("192.0.2.2", t).delay, milliseconds(0));
    // The right password ends the count; so does a long quiet time.
    brake.RecordSuccess("192.0.2.1");
    EXPECT_EQ(brake.Failures("192.0.2.1", t), 0);
    for (int i = 0; i < 3; ++i) brake.RecordFailure("192.0.2.2", t);
    EXPECT_EQ(brake.RecordFailure("192.0.2.2", t + options.memory + seconds(1)).delay,
              milliseconds(0));
}

TEST(AuthBrakeTest, ManyAddressesKeepTheRecordsBounded) {
    CAuthBrake::Options options;
    options.maxAddresses = 100;
    CAuthBrake brake(options);
    const auto t = CAuthBrake::Clock::now();
    for (int i = 0; i < 1000; ++i)
        brake.RecordFailure("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256),
                            t + milliseconds(i));
    // The newest addresses are kept, the oldest made room.
    EXPECT_EQ(brake.Failures("10.0.3.231", t + seconds(1)), 1);
    EXPECT_EQ(brake.Failures("10.0.0.0", t + seconds(1)), 0);
}

}  // namespace
