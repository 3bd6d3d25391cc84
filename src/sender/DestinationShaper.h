#pragma once
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "sender/MxPolicy.h"

// The time the shaper reads and sleeps by; tests put in one they advance themselves.
class IShaperClock {
public:
    using Clock = std::chrono::steady_clock;
    virtual ~IShaperClock() = default;
    virtual Clock::time_point Now() = 0;
    virtual void SleepUntil(Clock::time_point when) = 0;
};

class CSteadyShaperClock : public IShaperClock {
public:
    Clock::time_point Now() override { return Clock::now(); }
    void SleepUntil(Clock::time_point when) override;
};

// An open session to a destination, left between messages for whichever delivery thread has
// the next message for it. Destroying it ends it (QUIT and close).
class CParkedSession {
public:
    virtual ~CParkedSession() = default;
};

// Shapes one campaign's mail per destination (the MX host set a domain resolves to), across
// all its delivery threads: at most limits.connections sessions open at once (parked ones
// included), at most limits.ratePerSecond messages started per second, and a destination
// that answered 421 or took no connection is suspended for limits.backoffSeconds, during
// which nothing connects to it.
//
// Open sessions are parked here between messages rather than in a thread, so that a thread
// that waits for a destination's session gets one that another thread left, and no session
// stays held by a thread that has nothing for its destination.
class CDestinationShaper {
public:
    using Clock = IShaperClock::Clock;
    struct Options {
        // How long a thread waits for a session slot of a busy destination, and for its rate
        // slot, before the message is tried again later.
        std::chrono::milliseconds slotWait{std::chrono::seconds(30)};
        std::chrono::milliseconds rateWait{std::chrono::seconds(30)};
        // A parked session unused this long is ended rather than handed out again: hosts
        // drop idle sessions after a few minutes.
        std::chrono::milliseconds parkedIdle{std::chrono::seconds(30)};
        // Sessions parked at once, over all destinations; the longest parked ends first.
        size_t maxParked = 64;
    };

    struct Grant {
        enum class Status {
            Reuse,      // session: a parked session of the destination
            Open,       // a slot: the caller opens a session, then Parks or Releases it
            Suspended,  // until: the destination is suspended
            Busy,       // no slot within slotWait
        };
        Status status = Status::Busy;
        std::unique_ptr<CParkedSession> session;
        Clock::time_point until{};
        std::string reason;  // why the destination is suspended
    };

    CDestinationShaper(IShaperClock& clock, Options options);
    ~CDestinationShaper();

    // A session for the next message to destination: a parked one of this kind (the TLS
    // policy it was opened with, say), or a slot to open one. Waits up to slotWait while
    // every slot is taken by a session in use.
    Grant Acquire(const std::string& destination, const std::string& kind,
                  const DestinationLimits& limits);
    // The session is open and free for the next message; its slot stays taken.
    void Park(const std::string& destination, const std::string& kind,
              std::unique_ptr<CParkedSession> session);
    // A session of the destination ended (or was never opened): its slot is free.
    void Release(const std::string& destination);
    // The destination takes nothing for limits.backoffSeconds; its parked sessions end.
    void Suspend(const std::string& destination, const DestinationLimits& limits,
                 const std::string& reason);
    // When the next message to the destination may start, its slot taken; false when that
    // is later than rateWait from now (nothing taken then).
    bool ReserveStart(const std::string& destination, const DestinationLimits& limits,
                      Clock::time_point& when);
    // Ends every parked session (the campaign is over).
    void CloseAll();

    IShaperClock& TimeSource() { return m_clock; }
    int OpenSessions(const std::string& destination);

private:
    struct Parked {
        std::string destination, kind;
        std::unique_ptr<CParkedSession> session;
        Clock::time_point since;
    };
    struct Destination {
        int open = 0;  // sessions in use or parked
        Clock::time_point nextStart{};
        Clock::time_point suspendedUntil{};
        std::string suspendReason;
    };
    // Parked sessions taken out of the list under the lock, to be ended outside it.
    using Ending = std::vector<std::unique_ptr<CParkedSession>>;
    void EndStale(Clock::time_point now, Ending& ending);
    void EndParked(const std::string& destination, Ending& ending);
    std::unique_ptr<CParkedSession> TakeParked(const std::string& destination,
                                               const std::string& kind);

    IShaperClock& m_clock;
    Options m_options;
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::unordered_map<std::string, Destination> m_destinations;
    std::deque<Parked> m_parked;  // longest parked first
};
