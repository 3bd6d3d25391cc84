#pragma once
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

// Where accepted mail spends its time between the end of its body and its answer, summed
// over the service's run. Each figure is what one message waited in that stage: a batch's
// write, flush and commit count once for every message of the batch, because each of them
// waits for the whole step. The service writes the averages to the activity log when it
// stops; the load benchmarks print that line. Kept with the service's metrics
// (CServiceMetrics::relayStages).
class CRelayStageTimes {
public:
    using Clock = std::chrono::steady_clock;
    enum Stage {
        kCheck,   // header parse, campaign look-up and queueing, on the session's I/O thread
        kWait,    // in the relay queue until the worker takes it
        kWrite,   // the batch's records compressed and appended to their stores
        kFlush,   // the stores flushed to disk
        kCommit,  // the batch's queue rows committed
        kAnswer,  // from the outcome to the reply handed to the client's socket
        kStageCount
    };

    void Add(Stage stage, Clock::duration waited, uint64_t messages = 1);
    void AddBatch(uint64_t messages);
    // "N messages in B batches; average per message in microseconds: ..."; empty before
    // the first stored batch.
    std::string Summary() const;
    void Reset();

private:
    std::array<std::atomic<uint64_t>, kStageCount> m_nanoseconds{};
    std::array<std::atomic<uint64_t>, kStageCount> m_counts{};
    std::atomic<uint64_t> m_batches{0};
    std::atomic<uint64_t> m_batchedMessages{0};
};
