#pragma once
#include <array>
#include <string_view>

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

// Records of released XDATA batches refused for good (kept in the reject table), by reason.
class CRefusalCounts {
public:
    // The reasons the relay gives; any other text counts under the last, "other".
    static constexpr std::array<std::string_view, 9> kReasons = {"no recipient",
                                                                 "invalid recipient address",
                                                                 "record does not inflate",
                                                                 "no sender",
                                                                 "invalid sender address",
                                                                 "unknown campaign",
                                                                 "not a relay campaign",
                                                                 "invalid message header",
                                                                 "other"};

    void Count(std::string_view reason) { m_counts[IndexOf(reason)].Add(); }
    uint64_t Value(std::string_view reason) const { return m_counts[IndexOf(reason)].Value(); }

private:
    static std::size_t IndexOf(std::string_view reason) {
        for (std::size_t i = 0; i + 1 < kReasons.size(); ++i)
            if (kReasons[i] == reason) return i;
        return kReasons.size() - 1;
    }
    std::array<CCounter, kReasons.size()> m_counts{};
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
    // Input refused for good and kept in the reject table.
    CRefusalCounts xdataRecordsRefused;
    CCounter databaseRowsRefused;
    CGauge pdfJobsPending;

    CServiceHealth health;
};
