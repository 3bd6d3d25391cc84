#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

class CDbAccess;
class CMailRelay;

// The process-wide queue of accepted messages waiting for the relay worker, with the
// campaign cache of the message checks.
class CMailRelayQueue {
public:
    // Beyond either limit the connections slow their clients down.
    static constexpr uint64_t kBusyBytes = 104857600;
    static constexpr size_t kBusyCount = 3000;

    static CMailRelayQueue* GetInstance();
    static void DestroyInstance();

    CMailRelayQueue() = default;
    ~CMailRelayQueue();
    CMailRelayQueue(const CMailRelayQueue&) = delete;
    CMailRelayQueue& operator=(const CMailRelayQueue&) = delete;

    // Appends the message (the queue owns it from here) and wakes the relay worker.
    void Push(std::unique_ptr<CMailRelay> message);
    // The first pending message, or null.
    std::unique_ptr<CMailRelay> Take();
    // Up to maxCount messages in queue order, at least one when any is pending.
    void TakeBatch(std::vector<std::unique_ptr<CMailRelay>>& out, size_t maxCount,
                   uint64_t maxBytes);

    // Counters for the connections' back-pressure, read together under the queue lock.
    size_t GetPendingCount() const;
    uint64_t GetPendingBytes() const;
    // True when more than kBusyBytes or kBusyCount are pending; pendingCount is filled.
    bool IsBusy(size_t& pendingCount) const;

    // Waits until a message is pending, Wake is called or the time-out passes;
    // true when a message is pending.
    bool WaitForPending(std::chrono::milliseconds timeout);
    void Wake();

    // Campaign number and type of a campaign identifier, asked of the database once per
    // campaign that exists; false when it does not exist or the lookup failed.
    bool GetCampaingInfo(CDbAccess& db, const std::string& campaignId, int& campaignNo,
                         int& campaignType);
    // Forgets every cached campaign: after campaigns were removed or settings changed, each
    // is asked of the database again, so a deleted campaign is refused.
    void ClearCampaignCache();

private:
    // Hands the depth to the service's metrics; called under m_queueLock after each change.
    void PublishDepth();

    mutable std::mutex m_queueLock;
    std::condition_variable m_pendingChanged;
    std::deque<std::unique_ptr<CMailRelay>> m_pending;
    uint64_t m_pendingBytes = 0;
    uint64_t m_wakeCount = 0;

    std::mutex m_cacheLock;
    std::map<std::string, std::pair<int, int>> m_campaignCache;
};
