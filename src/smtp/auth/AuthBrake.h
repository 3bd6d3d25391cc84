#pragma once
#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>

// Slows down the guessing of passwords: failed logins are counted per client address, and
// after the first few each further failure's answer is held back for a growing time. Shared
// by every session of the receiver; its memory is bounded however many addresses try.
class CAuthBrake {
public:
    using Clock = std::chrono::steady_clock;

    struct Options {
        int freeFailures = 3;  // failures of an address answered at once
        std::chrono::milliseconds firstDelay{1000};
        std::chrono::milliseconds maxDelay{30000};
        // Failures of one connection after which it is closed (0: never).
        int failuresPerConnection = 5;
        // An address's failures are forgotten this long after its last one.
        std::chrono::seconds memory{900};
        std::size_t maxAddresses = 65536;
    };

    explicit CAuthBrake(Options options) : m_options(options) {}

    struct Verdict {
        std::chrono::milliseconds delay{0};  // how long the answer is held back
        int failures = 0;                    // the address's failures, this one included
    };
    // Counts a failure of address.
    Verdict RecordFailure(const std::string& address, Clock::time_point now = Clock::now());
    // A successful login ends the address's count.
    void RecordSuccess(const std::string& address);
    // The failures counted for address now.
    int Failures(const std::string& address, Clock::time_point now = Clock::now()) const;

    const Options& Settings() const { return m_options; }

private:
    struct Record {
        int failures = 0;
        Clock::time_point last;
    };
    void ForgetOld(Clock::time_point now);

    const Options m_options;
    mutable std::mutex m_lock;
    std::map<std::string, Record> m_records;
};
