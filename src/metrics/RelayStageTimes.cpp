/*
 * Sums how long accepted messages waited in each relay stage, using relaxed atomics so any thread
 * can add without a lock. Add weights one duration by the number of messages that waited through
 * it, and AddBatch counts batches and their messages. Summary divides each stage's nanoseconds by
 * its message count to get microseconds per message, and Reset sets everything to zero. The
 * figures are read one by one, not as a consistent set.
 */
#include "metrics/RelayStageTimes.h"

#include <cstdio>

void CRelayStageTimes::Add(Stage stage, Clock::duration waited, uint64_t messages) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(waited).count();
    // Negative durations and empty batches are dropped before either counter moves, so the
    // nanoseconds and counts of a stage stay in step.
    if (ns < 0 || messages == 0) return;
    // A 2 ms flush for a batch of 10 adds 20,000,000 ns and 10 messages, so the stage still
    // averages 2000 us per message.
    m_nanoseconds[stage].fetch_add(static_cast<uint64_t>(ns) * messages, std::memory_order_relaxed);
    m_counts[stage].fetch_add(messages, std::memory_order_relaxed);
}

void CRelayStageTimes::AddBatch(uint64_t messages) {
    m_batches.fetch_add(1, std::memory_order_relaxed);
    m_batchedMessages.fetch_add(messages, std::memory_order_relaxed);
}

std::string CRelayStageTimes::Summary() const {
    const uint64_t batches = m_batches.load(std::memory_order_relaxed);
    // Before the first batch there is nothing to average, and the caller gets an empty string.
    if (batches == 0) return {};
    static const char* const kNames[kStageCount] = {"check", "wait",   "write",
                                                    "flush", "commit", "answer"};
    char text[512];
    int used = std::snprintf(text, sizeof(text),
                             "%llu messages in %llu batches; average per message in us:",
                             static_cast<unsigned long long>(m_batchedMessages.load()),
                             static_cast<unsigned long long>(batches));
    // The loop stops when snprintf fails or the buffer is full, so a long line is cut short but
    // stays terminated.
    for (int stage = 0; stage < kStageCount && used > 0 && used < static_cast<int>(sizeof(text));
         ++stage) {
        const uint64_t count = m_counts[stage].load(std::memory_order_relaxed);
        // For example, 3,000,000 ns over 2 messages gives 1500 us; a stage with no count shows 0
        // instead of dividing by zero.
        const double average =
            count ? static_cast<double>(m_nanoseconds[stage].load(std::memory_order_relaxed)) /
                        static_cast<double>(count) / 1000.0
                  : 0.0;
        used += std::snprintf(text + used, sizeof(text) - static_cast<size_t>(used), " %s %.0f",
                              kNames[stage], average);
    }
    return text;
}

void CRelayStageTimes::Reset() {
    for (auto& value : m_nanoseconds) value.store(0);
    for (auto& value : m_counts) value.store(0);
    m_batches.store(0);
    m_batchedMessages.store(0);
}
