/*
 * Keeps accepted messages in a deque under one mutex, together with a byte total equal to the
 * summed data lengths of the pending messages, and publishes both to the service metrics after
 * each change. Sessions add messages with Push or Submit. The relay worker sleeps in
 * WaitForPending and drains the queue with Take or TakeBatch. Submit wraps the completion so the
 * health object hears each outcome. After CloseToSubmissions, Submit completes the message with
 * false instead of queueing it.
 */
#include "relay/MailRelayQueue.h"

#include "metrics/ServiceHealth.h"
#include "metrics/ServiceMetrics.h"
#include "relay/MailRelay.h"

CMailRelayQueue::CMailRelayQueue(CServiceLogs& logs, CServiceHealth* health)
    : m_health(health), m_campaigns(logs, health) {}

CMailRelayQueue::~CMailRelayQueue() {
    std::lock_guard<std::mutex> lock(m_queueLock);
    // Clearing destroys the pending messages, whose destructors tell any waiter "not stored"; the
    // metrics then read zero.
    m_pending.clear();
    m_pendingBytes = 0;
    PublishDepth();
}

void CMailRelayQueue::PublishDepth() {
    CServiceMetrics& metrics = CServiceMetrics::Instance();
    metrics.relayQueueMessages.Set(static_cast<int64_t>(m_pending.size()));
    metrics.relayQueueBytes.Set(static_cast<int64_t>(m_pendingBytes));
}

void CMailRelayQueue::Push(std::unique_ptr<CMailRelay> message) {
    if (!message) return;
    // Stamped before the lock so that TakeBatch's wait stage time covers the whole time in the
    // queue.
    message->MarkQueued();
    {
        std::lock_guard<std::mutex> lock(m_queueLock);
        m_pendingBytes += message->GetDataLength();
        m_pending.push_back(std::move(message));
        PublishDepth();
    }
    // Notified after the lock is released, so the woken worker does not block on it straight away.
    m_pendingChanged.notify_one();
}

void CMailRelayQueue::Submit(std::unique_ptr<CMailRelay> message, Completion completion) {
    if (!message) return;
    // The outcome of every message a client waits for tells whether storing works.
    if (m_health)
        completion = [health = m_health, completion = std::move(completion)](bool stored) {
            if (stored)
                health->RecordStored();
            else
                health->RecordStoreFailed();
            if (completion) completion(stored);
        };
    message->SetCompletion(std::move(completion));
    message->MarkQueued();
    {
        std::lock_guard<std::mutex> lock(m_queueLock);
        // When closed, the message is not moved and stays non-null, which the check below uses to
        // answer its waiter.
        if (!m_closed) {
            m_pendingBytes += message->GetDataLength();
            m_pending.push_back(std::move(message));
            PublishDepth();
        }
    }
    // Nobody drains a closed queue any more: the waiter hears "not stored" at once, outside
    // the lock.
    if (message) {
        message->Complete(false);
        return;
    }
    m_pendingChanged.notify_one();
}

void CMailRelayQueue::CloseToSubmissions() {
    std::lock_guard<std::mutex> lock(m_queueLock);
    m_closed = true;
}

std::unique_ptr<CMailRelay> CMailRelayQueue::Take() {
    std::lock_guard<std::mutex> lock(m_queueLock);
    if (m_pending.empty()) return nullptr;
    std::unique_ptr<CMailRelay> message = std::move(m_pending.front());
    m_pending.pop_front();
    // Unlike TakeBatch, no wait stage time is recorded here.
    m_pendingBytes -= message->GetDataLength();
    PublishDepth();
    return message;
}

void CMailRelayQueue::TakeBatch(std::vector<std::unique_ptr<CMailRelay>>& out, size_t maxCount,
                                uint64_t maxBytes) {
    std::lock_guard<std::mutex> lock(m_queueLock);
    // One timestamp serves the whole batch.
    const auto now = CRelayStageTimes::Clock::now();
    uint64_t bytes = 0;
    while (!m_pending.empty() && out.size() < maxCount) {
        const uint64_t length = m_pending.front()->GetDataLength();
        // The first message is always taken, even when it alone exceeds maxBytes, so an oversized
        // message cannot stall the queue. Example: maxBytes 1000 with pending 600 and 500 takes
        // only the 600, because 600 + 500 > 1000.
        if (!out.empty() && bytes + length > maxBytes) break;
        bytes += length;
        m_pendingBytes -= length;
        CServiceMetrics::Instance().relayStages.Add(CRelayStageTimes::kWait,
                                                    now - m_pending.front()->QueuedAt());
        out.push_back(std::move(m_pending.front()));
        m_pending.pop_front();
    }
    PublishDepth();
}

size_t CMailRelayQueue::GetPendingCount() const {
    std::lock_guard<std::mutex> lock(m_queueLock);
    return m_pending.size();
}

uint64_t CMailRelayQueue::GetPendingBytes() const {
    std::lock_guard<std::mutex> lock(m_queueLock);
    return m_pendingBytes;
}

bool CMailRelayQueue::IsBusy(size_t& pendingCount) const {
    std::lock_guard<std::mutex> lock(m_queueLock);
    pendingCount = m_pending.size();
    // The comparison is strict: 3000 pending messages are not busy, 3001 are.
    return m_pendingBytes > kBusyBytes || m_pending.size() > kBusyCount;
}

bool CMailRelayQueue::WaitForPending(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(m_queueLock);
    // A Wake after this snapshot changes the count, so the wait returns even with nothing pending;
    // the predicate also absorbs spurious wake-ups.
    const uint64_t wake = m_wakeCount;
    m_pendingChanged.wait_for(lock, timeout,
                              [&] { return !m_pending.empty() || m_wakeCount != wake; });
    return !m_pending.empty();
}

void CMailRelayQueue::Wake() {
    {
        std::lock_guard<std::mutex> lock(m_queueLock);
        ++m_wakeCount;
    }
    // Uses notify_all so every waiting thread sees the new count.
    m_pendingChanged.notify_all();
}
