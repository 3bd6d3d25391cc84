#include "metrics/ServiceHealth.h"

bool CServiceHealth::IsHealthy(std::string& reason) const {
    reason.clear();
    if (!m_listenerAccepting.load(std::memory_order_relaxed))
        reason = "SMTP listener not accepting connections";
    if (!m_databaseAnswered.load(std::memory_order_relaxed)) {
        if (!reason.empty()) reason += "; ";
        reason += "database did not answer the last poll";
    }
    return reason.empty();
}
