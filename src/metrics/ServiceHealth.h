#pragma once
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>

// Whether the service does its job, as a monitoring probe asks it: the SMTP listener
// accepts connections, the database answered the last periodic poll, and mail that clients
// hand over is stored. The relay (store, commit) and the message checks (campaign look-ups)
// report each outcome here; they are given this object, they do not look it up.
class CServiceHealth {
public:
    using Clock = std::chrono::steady_clock;
    // How long one failure to store keeps the service unhealthy when nothing is stored after
    // it (no client tried again).
    static constexpr std::chrono::seconds kStoreFailureWindow{60};

    void SetListenerAccepting(bool accepting) {
        m_listenerAccepting.store(accepting, std::memory_order_relaxed);
    }
    // The result of the maintenance thread's periodic database work.
    void SetDatabaseAnswered(bool answered) {
        m_databaseAnswered.store(answered, std::memory_order_relaxed);
    }
    // A message was stored with its queue rows committed: storing works again.
    void RecordStored(Clock::time_point now = Clock::now());
    // A message could not be stored (a store, flush or commit error), or the message checks
    // could not ask the database, so that a client heard a temporary failure.
    void RecordStoreFailed(Clock::time_point now = Clock::now());

    // Healthy, or the reasons why not ("listener not accepting connections", ...).
    bool IsHealthy(std::string& reason, Clock::time_point now = Clock::now()) const;

private:
    std::atomic<bool> m_listenerAccepting{false};
    // The service starts only after its database test passed, so until the first poll the
    // database counts as answering.
    std::atomic<bool> m_databaseAnswered{true};
    mutable std::mutex m_storeLock;
    // The last failure not followed by a success; empty while storing works.
    bool m_storeFailing = false;
    Clock::time_point m_lastStoreFailure{};
};
