/*
 * Renders every service figure as one Prometheus text page in a single string. Render binds a
 * CMetricsText to a local string and calls the four section writers in a fixed order, which fixes
 * the order of families on the page. Each family opens with Family, which writes its HELP and TYPE
 * lines, followed by one or more Sample lines. Counter and Gauge pair a family with one unlabelled
 * sample. Labelled families call Family once and then Sample once per label. Histogram writes
 * cumulative buckets, then +Inf, _sum and _count.
 */
#include "metrics/MetricsText.h"

#include <cstdio>
#include <string>

#include "metrics/ServiceMetrics.h"

std::string CMetricsText::Render(const CServiceMetrics& metrics, std::size_t residentBytes) {
    std::string out;
    // The reservation only avoids early reallocations on a typical page; the string still grows
    // past 8192 bytes when needed.
    out.reserve(8192);
    // text holds a reference to out, so it has to stay inside this function, where out outlives
    // it.
    CMetricsText text(out);
    text.Connections(metrics);
    text.Replies(metrics);
    text.Messages(metrics);
    text.Operations(metrics, residentBytes);
    return out;
}

// The name, type and help are appended exactly as given, with no escaping, so help text must not
// hold a line break.
void AppendMetricFamily(std::string& out, const char* name, const char* type, const char* help) {
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
}

void CMetricsText::Family(const char* name, const char* type, const char* help) {
    AppendMetricFamily(m_out, name, type, help);
}

void CMetricsText::Sample(const char* name, const char* labels, double value) {
    char number[64];
    // Nine significant digits keep the line short; for example 0.0123456789 is written as
    // 0.012345679.
    std::snprintf(number, sizeof number, "%.9g", value);
    m_out += name;
    m_out += labels;
    m_out += ' ';
    m_out += number;
    m_out += '\n';
}

// Integer counts get their own overloads so that std::to_string writes them exactly, with none of
// the rounding a double would add to large counts.
void CMetricsText::Sample(const char* name, const char* labels, uint64_t value) {
    m_out += name;
    m_out += labels;
    m_out += ' ';
    m_out += std::to_string(value);
    m_out += '\n';
}

void CMetricsText::Sample(const char* name, const char* labels, int64_t value) {
    m_out += name;
    m_out += labels;
    m_out += ' ';
    m_out += std::to_string(value);
    m_out += '\n';
}

void CMetricsText::Counter(const char* name, const char* help, uint64_t value) {
    Family(name, "counter", help);
    Sample(name, "", value);
}

void CMetricsText::Gauge(const char* name, const char* help, int64_t value) {
    Family(name, "gauge", help);
    Sample(name, "", value);
}

void CMetricsText::Connections(const CServiceMetrics& m) {
    Gauge("kova_smtp_connections_open", "SMTP connections open now.", m.connectionsOpen.Value());
    Counter("kova_smtp_connections_accepted_total", "SMTP connections accepted by the listener.",
            m.connectionsAccepted.Value());
    const char* refused = "kova_smtp_connections_refused_total";
    Family(refused, "counter", "SMTP connections refused, by reason.");
    // All three reasons are written even at zero, so each series exists from the first scrape on.
    Sample(refused, "{reason=\"ip_filter\"}", m.refusedByIpFilter.Value());
    Sample(refused, "{reason=\"connection_limit\"}", m.refusedByConnectionLimit.Value());
    Sample(refused, "{reason=\"memory\"}", m.refusedForMemory.Value());
}

void CMetricsText::Replies(const CServiceMetrics& m) {
    const char* name = "kova_smtp_replies_total";
    Family(name, "counter", "SMTP replies written to clients, by reply code.");
    char labels[32];
    // Codes with a zero count are skipped, so a code's line appears only after its first reply; a
    // count of 3 for code 250 gives kova_smtp_replies_total{code="250"} 3.
    for (int code = CReplyCodeCounts::kLowest; code <= CReplyCodeCounts::kHighest; ++code) {
        const uint64_t count = m.replies.Value(code);
        if (count == 0) continue;
        std::snprintf(labels, sizeof labels, "{code=\"%d\"}", code);
        Sample(name, labels, count);
    }
    // kOther is index 0, where CReplyCodeCounts puts every code outside 100 to 599; that line is
    // written only when it is non-zero.
    if (const uint64_t other = m.replies.Value(CReplyCodeCounts::kOther); other > 0)
        Sample(name, "{code=\"other\"}", other);
}

void CMetricsText::Messages(const CServiceMetrics& m) {
    Counter("kova_smtp_messages_accepted_total", "Messages answered with 250 after DATA.",
            m.messagesAccepted.Value());
    Counter("kova_smtp_message_bytes_accepted_total", "Bytes of the messages accepted after DATA.",
            m.messageBytesAccepted.Value());
    Counter("kova_relay_messages_stored_total",
            "Messages written to a message store with their queue rows committed.",
            m.messagesStored.Value());
    Counter("kova_relay_queue_rows_inserted_total", "Queue rows committed (one per recipient).",
            m.queueRowsInserted.Value());
    Histogram("kova_relay_store_duration_seconds",
              "Time to write and flush one batch of message store records.", m.storeLatency);
    Histogram("kova_relay_commit_duration_seconds", "Time to commit the queue rows of one batch.",
              m.commitLatency);
    Gauge("kova_relay_queue_messages", "Accepted messages waiting for the relay worker.",
          m.relayQueueMessages.Value());
    Gauge("kova_relay_queue_bytes", "Bytes of the messages waiting for the relay worker.",
          m.relayQueueBytes.Value());
    Counter("kova_smtp_backpressure_pauses_total",
            "Replies held back because the relay queue was too full.",
            m.backPressurePauses.Value());
}

void CMetricsText::Histogram(const char* name, const char* help,
                             const CLatencyHistogram& histogram) {
    Family(name, "histogram", help);
    // All lines of this family come from one snapshot, so concurrent observations cannot make the
    // buckets, sum and count disagree.
    const CLatencyHistogram::Snapshot snapshot = histogram.Read();
    const std::string bucket = std::string(name) + "_bucket";
    uint64_t cumulative = 0;
    char labels[48];
    // Each le line holds the running total of all buckets up to that bound, as the format needs. A
    // bound in microseconds becomes seconds, so 2500 is written as le="0.0025".
    for (std::size_t i = 0; i < CLatencyHistogram::kBoundsMicros.size(); ++i) {
        cumulative += snapshot.counts[i];
        std::snprintf(labels, sizeof labels, "{le=\"%g\"}",
                      static_cast<double>(CLatencyHistogram::kBoundsMicros[i]) / 1e6);
        Sample(bucket.c_str(), labels, cumulative);
    }
    // The total is the sum of the buckets read, so the two always agree.
    cumulative += snapshot.counts.back();
    Sample(bucket.c_str(), "{le=\"+Inf\"}", cumulative);
    // The sum is kept in nanoseconds and written in seconds; 1500000000 ns becomes 1.5.
    Sample((std::string(name) + "_sum").c_str(), "",
           static_cast<double>(snapshot.sumNanoseconds) / 1e9);
    // _count reuses the running total, so it equals the +Inf bucket by construction.
    Sample((std::string(name) + "_count").c_str(), "", cumulative);
}

void CMetricsText::Operations(const CServiceMetrics& m, std::size_t residentBytes) {
    Counter("kova_database_errors_total", "Database failures reported to the system error log.",
            m.databaseErrors.Value());
    Gauge("kova_senders_running", "Sender processes running now.", m.sendersRunning.Value());
    Counter("kova_senders_started_total", "Sender processes started.", m.sendersStarted.Value());
    Counter("kova_relay_stores_recreated_total",
            "Message stores made again while queue rows still pointed into a lost one.",
            m.storesRecreated.Value());
    Gauge("kova_xdata_files_pending", "Accepted XDATA uploads not yet queued.",
          m.xdataFilesPending.Value());
    const char* refused = "kova_xdata_records_refused_total";
    Family(refused, "counter",
           "Records of released XDATA batches refused and kept in the reject table, by reason.");
    for (std::string_view reason : CRefusalCounts::kReasons) {
        // Every reason in kReasons is written, "other" and zero counts included, and the reason
        // text becomes the label value verbatim.
        const std::string labels = "{reason=\"" + std::string(reason) + "\"}";
        Sample(refused, labels.c_str(), m.xdataRecordsRefused.Value(reason));
    }
    Counter("kova_database_rows_refused_total",
            "Submitted database rows refused and kept in the reject table.",
            m.databaseRowsRefused.Value());
    Gauge("kova_securepdf_jobs_pending", "Secure-PDF jobs waiting for conversion or mailing.",
          m.pdfJobsPending.Value());
    // The unsigned byte count is cast to int64_t to fit the signed Gauge overload.
    Gauge("process_resident_memory_bytes", "Resident memory of the service process in bytes.",
          static_cast<int64_t>(residentBytes));
}
