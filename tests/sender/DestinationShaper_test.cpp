#include "sender/DestinationShaper.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace std::chrono_literals;

namespace {

class CManualClock : public IShaperClock {
public:
    Clock::time_point Now() override { return m_now; }
    void SleepUntil(Clock::time_point when) override { m_now = std::max(m_now, when); }
    void Advance(Clock::duration by) { m_now += by; }

private:
    Clock::time_point m_now{std::chrono::hours(1000)};
};

// Counts the sessions that were ended, as a real session would QUIT.
struct CountedSession : CParkedSession {
    explicit CountedSession(std::atomic<int>& ended) : m_ended(ended) {}
    ~CountedSession() override { ++m_ended; }
    std::atomic<int>& m_ended;
};

DestinationLimits Limits(int connections, double rate = 0, int backoff = 300) {
    DestinationLimits limits;
    limits.connections = connections;
    limits.ratePerSecond = rate;
    limits.backoffSeconds = backoff;
    return limits;
}

CDestinationShaper::Options NoWaiting() {
    CDestinationShaper::Options options;
    options.slotWait = 0ms;
    options.rateWait = 2s;
    options.parkedIdle = 30s;
    options.maxParked = 3;
    return options;
}

using Status = CDestinationShaper::Grant::Status;

}  // namespace

TEST(DestinationShaper, OpensNoMoreThanTheLimitAndHandsParkedSessionsOn) {
    CManualClock clock;
    CDestinationShaper shaper(clock, NoWaiting());
    std::atomic<int> ended{0};
    const DestinationLimits two = Limits(2);
    EXPECT_EQ(shaper.Acquire("mx.a", "may", two).status, Status::Open);
    EXPECT_EQ(shaper.Acquire("mx.a", "may", two).status, Status::Open);
    EXPECT_EQ(shaper.Acquire("mx.a", "may", two).status, Status::Busy);
    // Another destination is not held up.
    EXPECT_EQ(shaper.Acquire("mx.b", "may", two).status, Status::Open);

    shaper.Park("mx.a", "may", std::make_unique<CountedSession>(ended));
    CDestinationShaper::Grant reuse = shaper.Acquire("mx.a", "may", two);
    EXPECT_EQ(reuse.status, Status::Reuse);
    ASSERT_NE(reuse.session, nullptr);
    EXPECT_EQ(shaper.OpenSessions("mx.a"), 2);

    // A parked session of another TLS policy gives its slot up: it is ended, one opened.
    shaper.Park("mx.a", "may", std::move(reuse.session));
    EXPECT_EQ(shaper.Acquire("mx.a", "verify", two).status, Status::Open);
    EXPECT_EQ(ended.load(), 1);
    EXPECT_EQ(shaper.OpenSessions("mx.a"), 2);

    shaper.Release("mx.a");
    EXPECT_EQ(shaper.OpenSessions("mx.a"), 1);
    EXPECT_EQ(shaper.Acquire("mx.a", "may", two).status, Status::Open);
}

TEST(DestinationShaper, AWaitingThreadGetsTheSessionAnotherParks) {
    CManualClock clock;
    CDestinationShaper::Options options = NoWaiting();
    options.slotWait = 60s;  // bounded, but ended long before by the park below
    CDestinationShaper shaper(clock, options);
    std::atomic<int> ended{0};
    ASSERT_EQ(shaper.Acquire("mx.a", "may", Limits(1)).status, Status::Open);
    Status waited = Status::Busy;
    std::thread waiter([&] { waited = shaper.Acquire("mx.a", "may", Limits(1)).status; });
    shaper.Park("mx.a", "may", std::make_unique<CountedSession>(ended));
    waiter.join();
    EXPECT_EQ(waited, Status::Reuse);
}

TEST(DestinationShaper, ASuspendedDestinationGetsNothingUntilItsBackoffIsOver) {
    CManualClock clock;
    CDestinationShaper shaper(clock, NoWaiting());
    std::atomic<int> ended{0};
    const DestinationLimits limits = Limits(2, 0, 300);
    ASSERT_EQ(shaper.Acquire("mx.a", "may", limits).status, Status::Open);
    ASSERT_EQ(shaper.Acquire("mx.a", "may", limits).status, Status::Open);
    shaper.Park("mx.a", "may", std::make_unique<CountedSession>(ended));
    shaper.Suspend("mx.a", limits, "421 4.7.0 try again later");
    EXPECT_EQ(ended.load(), 1);  // the parked session ends with the suspension
    EXPECT_EQ(shaper.OpenSessions("mx.a"), 1);

    CDestinationShaper::Grant grant = shaper.Acquire("mx.a", "may", limits);
    EXPECT_EQ(grant.status, Status::Suspended);
    EXPECT_EQ(grant.until, clock.Now() + 300s);
    EXPECT_EQ(grant.reason, "421 4.7.0 try again later");
    // A session in use when the suspension came is ended when it is parked.
    shaper.Park("mx.a", "may", std::make_unique<CountedSession>(ended));
    EXPECT_EQ(ended.load(), 2);
    EXPECT_EQ(shaper.OpenSessions("mx.a"), 0);
    EXPECT_EQ(shaper.Acquire("mx.b", "may", limits).status, Status::Open);

    clock.Advance(299s);
    EXPECT_EQ(shaper.Acquire("mx.a", "may", limits).status, Status::Suspended);
    clock.Advance(1s);
    EXPECT_EQ(shaper.Acquire("mx.a", "may", limits).status, Status::Open);
}

TEST(DestinationShaper, StartsMessagesNoFasterThanTheRateAndWaitsBounded) {
    CManualClock clock;
    CDestinationShaper shaper(clock, NoWaiting());  // rate waits up to 2 s
    const DestinationLimits fourPerSecond = Limits(10, 4);
    const auto start = clock.Now();
    CDestinationShaper::Clock::time_point when;
    for (int i = 0; i < 9; ++i) {
        ASSERT_TRUE(shaper.ReserveStart("mx.a", fourPerSecond, when)) << i;
        EXPECT_EQ(when - start, i * 250ms);
    }
    // The tenth would start 2.25 s from now: beyond the wait, and nothing is reserved.
    EXPECT_FALSE(shaper.ReserveStart("mx.a", fourPerSecond, when));
    // Other destinations and unlimited ones start at once.
    ASSERT_TRUE(shaper.ReserveStart("mx.b", fourPerSecond, when));
    EXPECT_EQ(when, start);
    ASSERT_TRUE(shaper.ReserveStart("mx.a", Limits(10, 0), when));
    EXPECT_EQ(when, start);
    // Time passes: the reserved slots are used, no burst is saved up afterwards.
    clock.Advance(10s);
    ASSERT_TRUE(shaper.ReserveStart("mx.a", fourPerSecond, when));
    EXPECT_EQ(when, clock.Now());
    ASSERT_TRUE(shaper.ReserveStart("mx.a", fourPerSecond, when));
    EXPECT_EQ(when, clock.Now() + 250ms);
}

TEST(DestinationShaper, EndsSessionsParkedTooLongOrTooMany) {
    CManualClock clock;
    CDestinationShaper shaper(clock, NoWaiting());  // idle 30 s, 3 parked at most
    std::atomic<int> ended{0};
    const char* names[] = {"mx.a", "mx.b", "mx.c", "mx.d"};
    for (const char* name : names) {
        ASSERT_EQ(shaper.Acquire(name, "may", Limits(1)).status, Status::Open);
        shaper.Park(name, "may", std::make_unique<CountedSession>(ended));
        clock.Advance(1s);
    }
    EXPECT_EQ(ended.load(), 1);  // mx.a, parked first
    EXPECT_EQ(shaper.OpenSessions("mx.a"), 0);
    clock.Advance(27s);  // mx.b has been parked 30 s now, mx.c 29 s
    EXPECT_EQ(shaper.Acquire("mx.b", "may", Limits(1)).status, Status::Open);
    EXPECT_EQ(ended.load(), 2);
    CDestinationShaper::Grant inUse = shaper.Acquire("mx.c", "may", Limits(1));
    EXPECT_EQ(inUse.status, Status::Reuse);
    shaper.CloseAll();
    EXPECT_EQ(ended.load(), 3);  // mx.d's; mx.c's is in use, not parked
    EXPECT_EQ(shaper.OpenSessions("mx.d"), 0);
}
