#pragma once
#include <atomic>
#include <string>

// Whether the service does its job, as a monitoring probe asks it: the SMTP listener
// accepts connections and the database answered the last periodic poll.
class CServiceHealth {
public:
    void SetListenerAccepting(bool accepting) {
        m_listenerAccepting.store(accepting, std::memory_order_relaxed);
    }
    // The result of the maintenance thread's periodic database work.
    void SetDatabaseAnswered(bool answered) {
        m_databaseAnswered.store(answered, std::memory_order_relaxed);
    }

    // Healthy, or the reasons why not ("listener not accepting connections", ...).
    bool IsHealthy(std::string& reason) const;

private:
    std::atomic<bool> m_listenerAccepting{false};
    // The service starts only after its database test passed, so until the first poll the
    // database counts as answering.
    std::atomic<bool> m_databaseAnswered{true};
};
