/*
 * Counts durations into fixed buckets with relaxed atomics; Read loads each bucket and the sum
 * separately, so a snapshot taken during an Observe may hold its count without its nanoseconds, or
 * the other way round.
 */
#include "metrics/LatencyHistogram.h"

#include <algorithm>

std::size_t CLatencyHistogram::BucketOf(std::chrono::steady_clock::duration took) {
    // Rounded up to whole microseconds, so exactly 100 µs lands in bucket 0 but 100.4 µs counts as
    // 101 and lands in the 250 bucket; past 10 s lower_bound gives 16, the last bucket.
    const auto micros = std::chrono::ceil<std::chrono::microseconds>(took).count();
    const uint64_t value = micros < 0 ? 0 : static_cast<uint64_t>(micros);
    return static_cast<std::size_t>(
        std::lower_bound(kBoundsMicros.begin(), kBoundsMicros.end(), value) -
        kBoundsMicros.begin());
}

void CLatencyHistogram::Observe(std::chrono::steady_clock::duration took) {
    m_counts[BucketOf(took)].fetch_add(1, std::memory_order_relaxed);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(took).count();
    m_sumNanoseconds.fetch_add(nanos < 0 ? 0 : static_cast<uint64_t>(nanos),
                               std::memory_order_relaxed);
}

CLatencyHistogram::Snapshot CLatencyHistogram::Read() const {
    Snapshot snapshot;
    for (std::size_t i = 0; i < kBucketCount; ++i)
        snapshot.counts[i] = m_counts[i].load(std::memory_order_relaxed);
    snapshot.sumNanoseconds = m_sumNanoseconds.load(std::memory_order_relaxed);
    return snapshot;
}
