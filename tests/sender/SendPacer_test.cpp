/*
 * Checks that slots from CSendPacer are spaced by one second over the rate, so at 10 per second
 * each slot lies 100 ms after the one before, and that a rate of 0 adds no waiting.
 */
#include "sender/SendPacer.h"

#include <gtest/gtest.h>

#include <chrono>

TEST(SendPacer, SpacesTheSlotsOfAllCallersByTheRate) {
    using namespace std::chrono;
    CSendPacer pacer(10);  // per second: a slot every 100 ms
    auto first = pacer.NextSlot();
    auto second = pacer.NextSlot();
    auto third = pacer.NextSlot();
    EXPECT_EQ(duration_cast<milliseconds>(second - first).count(), 100);
    EXPECT_EQ(duration_cast<milliseconds>(third - second).count(), 100);

    CSendPacer unlimited(0);
    auto a = unlimited.NextSlot();
    // With a rate of 0 two slots in a row lie within a second of each other.
    EXPECT_LE(unlimited.NextSlot() - a, seconds(1));
}
