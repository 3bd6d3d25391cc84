/*
 * Renders the delivery figures as Prometheus text families. Text keeps one snapshot under a lock
 * and calls the reader only on the first scrape or once the last read is maxAge old; a failed read
 * keeps the earlier snapshot and reports up 0. Render writes the up gauge, three families by
 * campaign type and reply class from one table of member pointers, then three per-campaign
 * families over the list Bounded folds down.
 */
#include "metrics/DeliveryMetrics.h"

#include <algorithm>
#include <cstdio>

#include "metrics/MetricsText.h"

namespace {

// A label value as the text format wants it: backslash, quote and line feed escaped.
std::string LabelValue(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\\' || c == '"') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

void Sample(std::string& out, const char* name, const std::string& labels, double value) {
    char number[64];
    // %.17g prints enough digits to rebuild the double, and whole counts below 2^53 come out as
    // plain integers, e.g. 42.
    std::snprintf(number, sizeof number, "%.17g", value);
    out += name;
    out += labels;
    out += ' ';
    out += number;
    out += '\n';
}

// The campaigns with the most queued rows keep their own label; the rest are added up as
// "other", so that a service with thousands of campaigns gives a page of bounded size.
std::vector<DeliverySnapshot::CampaignRow> Bounded(std::vector<DeliverySnapshot::CampaignRow> rows,
                                                   std::size_t top) {
    // Largest first, ties in the reader's order; the sort runs even when nothing is folded, so the
    // page always lists campaigns by size.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const auto& a, const auto& b) { return a.rows > b.rows; });
    if (rows.size() <= top) return rows;
    // With top 2 and rows 50, 30, 20, 5, the page keeps 50 and 30 and adds "other" with 25 rows,
    // the summed due rows and the largest oldest-due age; a top of 0 folds every campaign into
    // "other".
    DeliverySnapshot::CampaignRow other{"other"};
    for (std::size_t i = top; i < rows.size(); ++i) {
        other.rows += rows[i].rows;
        other.dueRows += rows[i].dueRows;
        other.oldestDueSeconds = std::max(other.oldestDueSeconds, rows[i].oldestDueSeconds);
    }
    rows.resize(top);
    rows.push_back(other);
    return rows;
}

}  // namespace

CDeliveryMetrics::CDeliveryMetrics(Reader reader, std::chrono::seconds maxAge,
                                   std::size_t topCampaigns)
    : m_reader(std::move(reader)), m_maxAge(maxAge), m_topCampaigns(topCampaigns) {}

std::string CDeliveryMetrics::Text() {
    std::lock_guard<std::mutex> lock(m_lock);
    const auto now = std::chrono::steady_clock::now();
    // m_read makes the first scrape read whatever the clock says, since m_readAt starts at the
    // clock's epoch.
    if (!m_read || now - m_readAt >= m_maxAge) {
        DeliverySnapshot fresh;
        // No reader counts as down. The reader fills a local snapshot, so a read that fails
        // halfway never replaces the figures last read.
        m_up = m_reader && m_reader(fresh);
        if (m_up) m_snapshot = std::move(fresh);
        m_read = true;
        // Stamped on failure too, so a database that does not answer is asked again only after
        // maxAge, not on every scrape.
        m_readAt = now;
    }
    return Render(m_snapshot, m_up, m_topCampaigns);
}

std::string CDeliveryMetrics::Render(const DeliverySnapshot& snapshot, bool up,
                                     std::size_t topCampaigns) {
    std::string out;
    AppendMetricFamily(
        out, "kova_delivery_figures_up", "gauge",
        "1 when the delivery figures below were read from the database at this scrape's "
        "last refresh, 0 when the database did not answer (the figures are the last read).");
    Sample(out, "kova_delivery_figures_up", "", up ? 1 : 0);
    struct Kind {
        const char* name;
        const char* type;
        const char* help;
        // A pointer to the count each family reads, so one loop writes all three families.
        int64_t DeliverySnapshot::ClassRow::*value;
    };
    const Kind kinds[] = {
        {"kova_delivery_delivered_total", "counter",
         "Messages delivered (send-log rows with a 2xx reply), by campaign type and reply class.",
         &DeliverySnapshot::ClassRow::delivered},
        {"kova_delivery_failed_total", "counter",
         "Messages that failed for good (other send-log rows), by campaign type and reply class.",
         &DeliverySnapshot::ClassRow::failed},
        {"kova_delivery_deferred", "gauge",
         "Queue rows waiting for another attempt after a deferral, by campaign type and the "
         "reply class of their last attempt.",
         &DeliverySnapshot::ClassRow::deferred},
    };
    for (const Kind& kind : kinds) {
        AppendMetricFamily(out, kind.name, kind.type, kind.help);
        for (const auto& row : snapshot.classes) {
            // Zero counts get no sample, so a class appears only in the families where it has
            // events.
            if (row.*kind.value == 0) continue;
            Sample(out, kind.name,
                   "{campaign_type=\"" + LabelValue(row.campaignType) + "\",reply_class=\"" +
                       LabelValue(row.replyClass) + "\"}",
                   static_cast<double>(row.*kind.value));
        }
    }
    const auto campaigns = Bounded(snapshot.campaigns, topCampaigns);
    AppendMetricFamily(
        out, "kova_send_queue_rows", "gauge",
        "Rows in the send queue, by campaign (the largest by name, the rest as other).");
    for (const auto& row : campaigns)
        Sample(out, "kova_send_queue_rows", "{campaign=\"" + LabelValue(row.campaign) + "\"}",
               static_cast<double>(row.rows));
    AppendMetricFamily(out, "kova_send_queue_due_rows", "gauge",
                       "Rows of the send queue whose schedule has come, by campaign.");
    for (const auto& row : campaigns)
        Sample(out, "kova_send_queue_due_rows", "{campaign=\"" + LabelValue(row.campaign) + "\"}",
               static_cast<double>(row.dueRows));
    AppendMetricFamily(
        out, "kova_send_queue_oldest_due_age_seconds", "gauge",
        "How long the longest-waiting due row has been due, by campaign (0: none due).");
    for (const auto& row : campaigns)
        Sample(out, "kova_send_queue_oldest_due_age_seconds",
               "{campaign=\"" + LabelValue(row.campaign) + "\"}", row.oldestDueSeconds);
    return out;
}
