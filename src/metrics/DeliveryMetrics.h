#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

// The delivery side's figures on the metrics page. The senders are separate processes that
// come and go, so the service does not count their results: it reads what they left in the
// database (send logs, queue rows) when the page is asked for, at most once per maxAge, and
// renders them with label sets of bounded size (the largest campaigns by name, the rest as
// "other").
struct DeliverySnapshot {
    struct ClassRow {
        std::string campaignType;  // "relay", or the type number
        std::string replyClass;    // "unclassified" when none was recorded
        int64_t delivered = 0, failed = 0, deferred = 0;
    };
    struct CampaignRow {
        std::string campaign;  // the campaign identifier, or its number without one
        int64_t rows = 0;
        int64_t dueRows = 0;
        double oldestDueSeconds = 0;  // 0 when nothing is due
    };
    std::vector<ClassRow> classes;
    std::vector<CampaignRow> campaigns;
};

class CDeliveryMetrics {
public:
    // Fills the snapshot; false when the figures cannot be read now (the page then says so
    // with kova_delivery_figures_up 0 and the last figures read, if any).
    using Reader = std::function<bool(DeliverySnapshot&)>;
    static constexpr std::size_t kDefaultTopCampaigns = 10;

    CDeliveryMetrics(Reader reader, std::chrono::seconds maxAge,
                     std::size_t topCampaigns = kDefaultTopCampaigns);

    // The families in the Prometheus text format, read again when the last read is older
    // than maxAge. Thread-safe: concurrent scrapes wait for one read.
    std::string Text();

    // The families for one snapshot (up: whether it is fresh).
    static std::string Render(const DeliverySnapshot& snapshot, bool up, std::size_t topCampaigns);

private:
    Reader m_reader;
    std::chrono::seconds m_maxAge;
    std::size_t m_topCampaigns;
    std::mutex m_lock;
    bool m_read = false;
    bool m_up = false;
    std::chrono::steady_clock::time_point m_readAt;
    DeliverySnapshot m_snapshot;
};
