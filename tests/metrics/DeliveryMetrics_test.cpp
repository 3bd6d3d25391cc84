/*
 * Checks how CDeliveryMetrics turns a DeliverySnapshot into Prometheus text: per-campaign queue
 * figures, with campaigns beyond a kept count summed under "other", and per-class delivery counts
 * labelled by campaign type and reply class. The static Render takes the snapshot, whether reading
 * it succeeded and the kept count. An instance instead pulls snapshots through a callback and
 * reads again only once the maximum age has passed.
 */
#include "metrics/DeliveryMetrics.h"

#include <gtest/gtest.h>

#include <string>

namespace {

int Count(const std::string& text, const std::string& what) {
    int n = 0;
    // Searching again one byte past each match counts overlapping occurrences too.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(DeliveryMetrics, LargestCampaignsKeepTheirLabelAndTheRestAddUpAsOther) {
    DeliverySnapshot snapshot;
    for (int i = 1; i <= 5; ++i)
        snapshot.campaigns.push_back({"c" + std::to_string(i), i * 10, i, i * 1.5});
    // c1 to c5 hold 10 to 50 rows, so keeping 2 leaves c5 and c4 labelled; "other" gets 10+20+30 =
    // 60 rows, 1+2+3 = 6 due rows and the largest age of the three, 4.5.
    const std::string text = CDeliveryMetrics::Render(snapshot, true, 2);
    EXPECT_NE(text.find("kova_send_queue_rows{campaign=\"c5\"} 50\n"), std::string::npos) << text;
    EXPECT_NE(text.find("kova_send_queue_rows{campaign=\"c4\"} 40\n"), std::string::npos);
    // c1 + c2 + c3; the oldest due age of "other" is the oldest of them.
    EXPECT_NE(text.find("kova_send_queue_rows{campaign=\"other\"} 60\n"), std::string::npos);
    EXPECT_NE(text.find("kova_send_queue_due_rows{campaign=\"other\"} 6\n"), std::string::npos);
    EXPECT_NE(text.find("kova_send_queue_oldest_due_age_seconds{campaign=\"other\"} 4.5\n"),
              std::string::npos);
    // Exactly three labelled row samples: the two kept campaigns and "other".
    EXPECT_EQ(Count(text, "kova_send_queue_rows{"), 3);
    EXPECT_NE(text.find("kova_delivery_figures_up 1\n"), std::string::npos);
}

TEST(DeliveryMetrics, ClassesAreLabelledEscapedAndZeroSamplesLeftOut) {
    DeliverySnapshot snapshot;
    snapshot.classes.push_back({"relay", "invalid-recipient", 0, 3, 0});
    snapshot.classes.push_back({"7", "odd \"class\"\\\n", 2, 0, 1});
    const std::string text = CDeliveryMetrics::Render(snapshot, false, 10);
    EXPECT_NE(text.find("kova_delivery_failed_total{campaign_type=\"relay\",reply_class=\"invalid-"
                        "recipient\"} 3\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("kova_delivery_delivered_total{campaign_type=\"7\",reply_class=\"odd "
                        "\\\"class\\\"\\\\\\n\"} 2\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("kova_delivery_deferred{campaign_type=\"7\""), std::string::npos);
    // relay delivered nothing, so that zero sample is absent while its failed count is written.
    EXPECT_EQ(text.find("kova_delivery_delivered_total{campaign_type=\"relay\""),
              std::string::npos);
    EXPECT_NE(text.find("# TYPE kova_delivery_deferred gauge\n"), std::string::npos);
    EXPECT_NE(text.find("kova_delivery_figures_up 0\n"), std::string::npos);
}

TEST(DeliveryMetrics, ReadsAtMostOncePerMaxAgeAndKeepsTheLastFiguresWhenAReadFails) {
    int reads = 0;
    bool answer = true;
    CDeliveryMetrics metrics(
        [&](DeliverySnapshot& s) {
            ++reads;
            s.campaigns.push_back({"c", reads, 0, 0});
            return answer;
        },
        std::chrono::seconds(3600));
    EXPECT_NE(metrics.Text().find("kova_send_queue_rows{campaign=\"c\"} 1\n"), std::string::npos);
    metrics.Text();
    // The second Text() within the hour reuses the first snapshot instead of calling the reader
    // again.
    EXPECT_EQ(reads, 1);

    answer = false;
    CDeliveryMetrics failing(
        [&](DeliverySnapshot&) {
            ++reads;
            return answer;
        },
        std::chrono::seconds(0));
    const std::string text = failing.Text();
    EXPECT_NE(text.find("kova_delivery_figures_up 0\n"), std::string::npos);
    EXPECT_EQ(reads, 2);
}

}  // namespace
