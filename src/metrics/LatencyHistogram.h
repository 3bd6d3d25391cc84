#pragma once
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>

// How long a step took, counted into fixed buckets from 100 µs to 10 s (and beyond), with
// the sum of all durations: what a monitoring system needs for rates and quantiles.
class CLatencyHistogram {
public:
    // Upper bounds of the buckets in microseconds; one more bucket takes everything longer.
    static constexpr std::array<uint64_t, 16> kBoundsMicros = {
        100,   250,    500,    1000,   2500,    5000,    10000,   25000,
        50000, 100000, 250000, 500000, 1000000, 2500000, 5000000, 10000000};
    static constexpr std::size_t kBucketCount = kBoundsMicros.size() + 1;

    void Observe(std::chrono::steady_clock::duration took);

    struct Snapshot {
        // Per bucket, not cumulative; the last bucket is beyond the last bound.
        std::array<uint64_t, kBucketCount> counts{};
        uint64_t sumNanoseconds = 0;
    };
    Snapshot Read() const;

    // The bucket a duration falls into (the first whose bound it does not exceed).
    static std::size_t BucketOf(std::chrono::steady_clock::duration took);

private:
    std::array<std::atomic<uint64_t>, kBucketCount> m_counts{};
    std::atomic<uint64_t> m_sumNanoseconds{0};
};
