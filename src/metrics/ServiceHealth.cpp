/*
 * Decides whether the service is healthy from three signals. The listener and database flags are
 * atomics that are read without a lock, while the store failure state is guarded by m_storeLock.
 * IsHealthy collects every failing reason, joined with "; ", and reports healthy only when there
 * are none.
 */
#include "metrics/ServiceHealth.h"

// The time is not used: a single success clears any earlier failure at once.
void CServiceHealth::RecordStored(Clock::time_point) {
    std::lock_guard<std::mutex> lock(m_storeLock);
    m_storeFailing = false;
}

void CServiceHealth::RecordStoreFailed(Clock::time_point now) {
    std::lock_guard<std::mutex> lock(m_storeLock);
    m_storeFailing = true;
    m_lastStoreFailure = now;
}

bool CServiceHealth::IsHealthy(std::string& reason, Clock::time_point now) const {
    reason.clear();
    auto add = [&reason](const char* why) {
        if (!reason.empty()) reason += "; ";
        reason += why;
    };
    if (!m_listenerAccepting.load(std::memory_order_relaxed))
        add("SMTP listener not accepting connections");
    if (!m_databaseAnswered.load(std::memory_order_relaxed))
        add("database did not answer the last poll");
    {
        std::lock_guard<std::mutex> lock(m_storeLock);
        // A failure counts only inside kStoreFailureWindow. After a failure at t with no success
        // since, the check is unhealthy at t+59 s and healthy again at t+60 s.
        if (m_storeFailing && now - m_lastStoreFailure < kStoreFailureWindow)
            add("storing mail failed in the last minute");
    }
    return reason.empty();
}
