#pragma once
#include <atomic>
#include <cstdint>

// The service's counters are bumped on the hot paths of every I/O thread: each is one
// relaxed atomic, never a lock. A scrape reads them one by one, so figures of different
// counters may be a few events apart; each figure on its own is exact.

// A count that only grows while the process runs.
class CCounter {
public:
    void Add(uint64_t amount = 1) { m_value.fetch_add(amount, std::memory_order_relaxed); }
    uint64_t Value() const { return m_value.load(std::memory_order_relaxed); }

private:
    std::atomic<uint64_t> m_value{0};
};

// A figure that goes up and down (queue depth, running senders).
class CGauge {
public:
    void Set(int64_t value) { m_value.store(value, std::memory_order_relaxed); }
    void Add(int64_t amount) { m_value.fetch_add(amount, std::memory_order_relaxed); }
    int64_t Value() const { return m_value.load(std::memory_order_relaxed); }

private:
    std::atomic<int64_t> m_value{0};
};

// Counts one in a gauge for as long as it lives (an open connection).
class CGaugeHold {
public:
    explicit CGaugeHold(CGauge& gauge) : m_gauge(gauge) { m_gauge.Add(1); }
    ~CGaugeHold() { m_gauge.Add(-1); }
    CGaugeHold(const CGaugeHold&) = delete;
    CGaugeHold& operator=(const CGaugeHold&) = delete;

private:
    CGauge& m_gauge;
};
