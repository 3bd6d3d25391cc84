#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "relay/CampaignCache.h"
#include "relay/MessageSubmitter.h"

class CDbAccess;
class CMailRelay;
class CServiceHealth;
class CServiceLogs;

// The queue of accepted messages waiting for the relay worker, with the campaign cache of
// the message checks. Whoever runs the receiver owns one and hands it to the relay worker
// and to the sessions.
class CMailRelayQueue : public CMessageSubmitter {
public:
    // Beyond either limit the connections slow their clients down.
    static constexpr uint64_t kBusyBytes = 104857600;
    static constexpr size_t kBusyCount = 3000;

    // logs: where the campaign look-ups report their database failures. health (optional,
    // outlives the queue): hears whether each submitted message was stored and each failed
    // campaign look-up, for the service's health probe.
    explicit CMailRelayQueue(CServiceLogs& logs, CServiceHealth* health = nullptr);
    ~CMailRelayQueue() override;
    CMailRelayQueue(const CMailRelayQueue&) = delete;
    CMailRelayQueue& operator=(const CMailRelayQueue&) = delete;

    // Appends the message (the queue owns it from here) and wakes the relay worker.
    void Push(std::unique_ptr<CMailRelay> message);
    // The message, with the completion that hears its outcome, pushed; once the queue is
    // closed to submissions the completion hears "not stored" at once instead.
    void Submit(std::unique_ptr<CMailRelay> message, Completion completion) override;
    // A stopping service answers every waiting client from what became of its message: after
    // this no message joins the queue that the last drain could miss.
    void CloseToSubmissions();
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

    // The campaign cache of the message checks.
    CCampaignCache& Campaigns() { return m_campaigns; }
    // Campaign number and type of a campaign identifier (see CCampaignCache).
    bool GetCampaingInfo(CDbAccess& db, const std::string& campaignId, int& campaignNo,
                         int& campaignType) {
        return m_campaigns.GetCampaingInfo(db, campaignId, campaignNo, campaignType);
    }
    // Forgets every cached campaign (see CCampaignCache::Clear).
    void ClearCampaignCache() { m_campaigns.Clear(); }

private:
    // Hands the depth to the service's metrics; called under m_queueLock after each change.
    void PublishDepth();

    mutable std::mutex m_queueLock;
    std::condition_variable m_pendingChanged;
    std::deque<std::unique_ptr<CMailRelay>> m_pending;
    uint64_t m_pendingBytes = 0;
    uint64_t m_wakeCount = 0;
    bool m_closed = false;
    CServiceHealth* m_health = nullptr;

    CCampaignCache m_campaigns;
};
