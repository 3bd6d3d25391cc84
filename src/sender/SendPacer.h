#pragma once
#include <chrono>
#include <mutex>

// Spaces the messages of all connections so that no more than perSecond start in any
// second; 0 means no limit.
class CSendPacer {
public:
    using Clock = std::chrono::steady_clock;

    explicit CSendPacer(double perSecond) : m_perSecond(perSecond) {}
    // When the caller may start its next message (now when there is no limit).
    Clock::time_point NextSlot();
    // A new rate from the next slot on (the campaign's rate shared by more or fewer senders).
    void SetRate(double perSecond);

private:
    double m_perSecond;
    std::mutex m_lock;
    Clock::time_point m_next{};
};
