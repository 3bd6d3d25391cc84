/*
 * Keeps one failure record per client address in a map guarded by a single mutex. RecordFailure
 * first drops expired records when the map is full, then evicts the least recently failed address
 * if it is still full, and finally counts the failure and doubles the delay. RecordSuccess erases
 * the record. Failures treats a record older than the memory window as zero without removing it.
 */
#include "smtp/auth/AuthBrake.h"

#include <algorithm>

CAuthBrake::Verdict CAuthBrake::RecordFailure(const std::string& address, Clock::time_point now) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_records.size() >= m_options.maxAddresses) ForgetOld(now);
    // Still full: a crowd of addresses each trying a little. The oldest record makes room;
    // every address keeps its per-connection limit in any case.
    if (m_records.size() >= m_options.maxAddresses && m_records.count(address) == 0) {
        auto oldest = std::min_element(
            m_records.begin(), m_records.end(),
            [](const auto& a, const auto& b) { return a.second.last < b.second.last; });
        // The eviction happens before m_records[address] inserts, so the map never grows past
        // maxAddresses.
        m_records.erase(oldest);
    }
    Record& record = m_records[address];
    // ForgetOld runs only when the map is full, so a stale record can still be here and must start
    // over.
    if (record.failures > 0 && now - record.last > m_options.memory) record.failures = 0;
    ++record.failures;
    record.last = now;
    Verdict verdict;
    verdict.failures = record.failures;
    const int beyond = record.failures - m_options.freeFailures;
    if (beyond <= 0) return verdict;
    // 1 s, 2 s, 4 s ... up to the most.
    std::chrono::milliseconds delay = m_options.firstDelay;
    // With the defaults, the fifth failure gives beyond 2 and one doubling, so 2000 ms. The ninth
    // failure would reach 32000 ms and is cut to 30000 ms. Doubling stops at the maximum, so a
    // large count cannot overflow delay.
    for (int i = 1; i < beyond && delay < m_options.maxDelay; ++i) delay *= 2;
    verdict.delay = std::min(delay, m_options.maxDelay);
    return verdict;
}

void CAuthBrake::RecordSuccess(const std::string& address) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_records.erase(address);
}

int CAuthBrake::Failures(const std::string& address, Clock::time_point now) const {
    std::lock_guard<std::mutex> lock(m_lock);
    auto it = m_records.find(address);
    if (it == m_records.end() || now - it->second.last > m_options.memory) return 0;
    return it->second.failures;
}

// The caller must already hold m_lock.
void CAuthBrake::ForgetOld(Clock::time_point now) {
    for (auto it = m_records.begin(); it != m_records.end();) {
        if (now - it->second.last > m_options.memory)
            it = m_records.erase(it);
        else
            ++it;
    }
}
