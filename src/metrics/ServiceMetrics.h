#pragma once
#include <array>

#include "metrics/Counters.h"
#include "metrics/LatencyHistogram.h"
#include "metrics/RelayStageTimes.h"
#include "metrics/ServiceHealth.h"

// SMTP replies counted by their code; codes outside 100 to 599 share one count.
class CReplyCodeCounts {
public:
    static constexpr int kLowest = 100;
    static constexpr int kHighest = 599;

    void Count(int code) { m_counts[IndexOf(code)].Add(); }
    // The count of one code; kOther for those outside the range.
    static constexpr int kOther = 0;
    uint64_t Value(int code) const { return m_counts[IndexOf(code)].Value(); }

private:
    static std::size_t IndexOf(int code) {
        return code >= kLowest && code <= kHighest ? static_cast<std::size_t>(code) : 0;
    }
    std::array<CCounter, kHighest + 1> m_counts{};
};

// Everything the service counts for its monitoring, process-wide. Each layer bumps its own
// figures where the event happens; the metrics endpoint reads them all.
class CServiceMetrics {
public:
    static CServiceMetrics& Instance();

    // SMTP connections.
    CGauge connectionsOpen;
    CCounter connectionsAccepted;
    CCounter refusedByIpFilter;
    CCounter refusedByConnectionLimit;
    CCounter refusedForMemory;
    // Replies written to SMTP clients.
    CReplyCodeCounts replies;
    // DATA bodies answered with 250, and their bytes.
    CCounter messagesAccepted;
    CCounter messageBytesAccepted;
    // Messages whose record is in a message store and whose queue rows are committed.
    CCounter messagesStored;
    CCounter queueRowsInserted;
    // Message stores made again while queue rows still pointed into a lost one (those rows
    // are reported "store lost" by the sender).
    CCounter storesRecreated;
    // One observation per batch: records written and flushed; queue rows committed.
    CLatencyHistogram storeLatency;
    CLatencyHistogram commitLatency;
    // Where accepted mail waited between the end of its body and its answer.
    CRelayStageTimes relayStages;
    // The relay queue between the connections and the relay worker.
    CGauge relayQueueMessages;
    CGauge relayQueueBytes;
    // Replies held back because the relay queue was too full.
    CCounter backPressurePauses;
    // Database failures reported to the system error log.
    CCounter databaseErrors;
    CGauge sendersRunning;
    CCounter sendersStarted;
    CGauge xdataFilesPending;
    CGauge pdfJobsPending;

    CServiceHealth health;
};
