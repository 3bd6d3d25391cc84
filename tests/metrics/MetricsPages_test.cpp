// The metrics endpoint's answers and the figures' text, without the HTTP transport; the
// end-to-end test reads the same text with the Prometheus client's own parser.
#include "metrics/MetricsPages.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "metrics/LatencyHistogram.h"
#include "metrics/MetricsText.h"
#include "metrics/ServiceMetrics.h"

namespace {

// A fixed resident size handed over as the memory reader, so the answers do not depend on the test
// process.
std::size_t FixedResident() { return 12345678; }

TEST(MetricsPages, AnswersByMethodAndPath) {
    CServiceMetrics metrics;
    // A fresh CServiceMetrics reports its listener as not accepting, which would make /healthz
    // answer 503.
    metrics.health.SetListenerAccepting(true);
    struct Case {
        const char* method;
        const char* target;
        int status;
    } cases[] = {{"GET", "/metrics", 200},  {"GET", "/metrics?debug=1", 200},
                 {"GET", "/healthz", 200},  {"POST", "/metrics", 405},
                 {"HEAD", "/healthz", 405}, {"GET", "/", 404},
                 {"GET", "/metricsx", 404}, {"GET", "", 404}};
    // The query string takes no part in the path match, a longer path such as /metricsx is not
    // /metrics, and POST and HEAD both get 405.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        const MetricsAnswer answer =
            CMetricsPages::Answer(c.method, c.target, metrics, &FixedResident);
        EXPECT_EQ(answer.status, c.status);
        // The Allow value is set only on a 405, and then names GET alone.
        EXPECT_EQ(answer.allow, c.status == 405 ? "GET" : "");
    }
}

TEST(MetricsPages, HealthNamesEveryReason) {
    CServiceMetrics metrics;
    // No memory reader is passed; only the health page is asked for here.
    auto health = [&] { return CMetricsPages::Answer("GET", "/healthz", metrics, nullptr); };
    EXPECT_EQ(health().status, 503);
    EXPECT_EQ(health().body, "SMTP listener not accepting connections\n");
    metrics.health.SetListenerAccepting(true);
    EXPECT_EQ(health().status, 200);
    EXPECT_EQ(health().body, "ok\n");
    metrics.health.SetDatabaseAnswered(false);
    EXPECT_EQ(health().status, 503);
    EXPECT_EQ(health().body, "database did not answer the last poll\n");
    // Both reasons are joined by "; " with the listener's first, though the database failure was
    // set earlier, and the body ends in one line feed.
    metrics.health.SetListenerAccepting(false);
    EXPECT_EQ(health().body,
              "SMTP listener not accepting connections; database did not answer the last poll\n");
}

TEST(MetricsText, CountersRepliesAndHistogramBuckets) {
    CServiceMetrics metrics;
    metrics.messagesAccepted.Add(3);
    metrics.replies.Count(250);
    metrics.replies.Count(250);
    metrics.replies.Count(451);
    metrics.replies.Count(7);  // no reply code: counted apart
    metrics.connectionsOpen.Add(2);
    using std::chrono::microseconds;
    metrics.storeLatency.Observe(microseconds(100));         // on the first bound
    metrics.storeLatency.Observe(microseconds(101));         // just beyond it
    metrics.storeLatency.Observe(std::chrono::seconds(11));  // beyond the last bound
    metrics.xdataRecordsRefused.Count("unknown campaign");
    metrics.xdataRecordsRefused.Count("cannot be prepared (7)");  // a reason not listed
    metrics.databaseRowsRefused.Add(2);
    // The second argument is the resident size, written as process_resident_memory_bytes.
    const std::string text = CMetricsText::Render(metrics, 4096);
    // Buckets are cumulative and their bounds inclusive: 100 us counts in le=0.0001, 101 us first
    // in le=0.00025 and 11 s only in +Inf, so le=10 holds 2 and the count 3. The commit histogram
    // is written with count 0 though nothing was observed, and a listed refusal reason is written
    // at 0 while an unlisted one goes under "other".
    for (const char* line : {
             "# TYPE kova_smtp_messages_accepted_total counter\n",
             "kova_smtp_messages_accepted_total 3\n",
             "kova_smtp_replies_total{code=\"250\"} 2\n",
             "kova_smtp_replies_total{code=\"451\"} 1\n",
             "kova_smtp_replies_total{code=\"other\"} 1\n",
             "kova_smtp_connections_open 2\n",
             "# TYPE kova_relay_store_duration_seconds histogram\n",
             "kova_relay_store_duration_seconds_bucket{le=\"0.0001\"} 1\n",
             "kova_relay_store_duration_seconds_bucket{le=\"0.00025\"} 2\n",
             "kova_relay_store_duration_seconds_bucket{le=\"10\"} 2\n",
             "kova_relay_store_duration_seconds_bucket{le=\"+Inf\"} 3\n",
             "kova_relay_store_duration_seconds_count 3\n",
             "kova_relay_commit_duration_seconds_count 0\n",
             "process_resident_memory_bytes 4096\n",
             "kova_xdata_records_refused_total{reason=\"unknown campaign\"} 1\n",
             "kova_xdata_records_refused_total{reason=\"no recipient\"} 0\n",
             "kova_xdata_records_refused_total{reason=\"other\"} 1\n",
             "kova_database_rows_refused_total 2\n",
         })
        EXPECT_NE(text.find(line), std::string::npos) << line;
    EXPECT_EQ(text.find("code=\"220\""), std::string::npos) << "codes never written are left out";
}

TEST(MetricsAddress, ParsesAndRefuses) {
    struct Case {
        const char* text;
        bool ok;
        const char* host;
        uint16_t port;
    } cases[] = {
        {"127.0.0.1:9467", true, "127.0.0.1", 9467},
        {"[::1]:80", true, "::1", 80},
        {"0.0.0.0:65535", true, "0.0.0.0", 65535},
        {"127.0.0.1", false, "", 0},
        {"127.0.0.1:0", false, "", 0},
        {"127.0.0.1:65536", false, "", 0},
        {"127.0.0.1:9x", false, "", 0},
        {":9467", false, "", 0},
        {"::1:9467", false, "", 0},
        {"[::1]9467", false, "", 0},
        {"[::1]:", false, "", 0},
        {"127.0.0.1:-1", false, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string host, error;
        uint16_t port = 0;
        // Accepted is host:port with a port from 1 to 65535 and an IPv6 host in brackets, which
        // are dropped from the host; an empty host, an unbracketed IPv6 address, and a port that
        // is missing, empty, zero, signed, non-numeric or too large are refused.
        EXPECT_EQ(ParseListenAddress(c.text, host, port, error), c.ok);
        if (c.ok) {
            EXPECT_EQ(host, c.host);
            EXPECT_EQ(port, c.port);
        } else {
            // On refusal only a non-empty error is required; host and port are not checked.
            EXPECT_FALSE(error.empty());
        }
    }
}

}  // namespace
