/*
 * Tests, once for SQLite and once for PostgreSQL, how queue control picks send-queue rows by
 * message, campaign, recipient, domain and node, and how it counts and applies hold, release,
 * retry and delete. It also covers pausing a campaign, the campaign figures, the queue summary by
 * age and the schema upgrade around them. Each test starts from a fresh database with two
 * campaigns, both on, and a live sender lease on kCno held by kOwner. That lease lets Claimable
 * show which rows a sender would take at kNow.
 */
#include "db/QueueControl.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "db/CampaignFigures.h"
#include "db/DbOperatorQueries.h"
#include "db/DbSchema.h"
#include "db/RejectedMail.h"
#include "db/SenderLease.h"
#include "db/SenderQueue.h"
#include "platform/LocalTime.h"
#include "support/TestDatabase.h"

namespace {

using Engine = TestDatabase::Engine;
using queuecontrol::Action;
using queuecontrol::Selection;

// OLE dates count days, so kNow - 1 is a day earlier, kNow + 1 a day later and 1.0 / 1440 one
// minute.
constexpr double kNow = 46000.5;  // an OLE date
constexpr int kCno = 7;
constexpr int kOtherCno = 8;
// Message identifiers are GUID text.
std::string Msg(int n) { return "{00000000-0000-4000-8000-00000000000" + std::to_string(n) + "}"; }
// The same owner takes the lease in SetUp and claims in Claimable; an owner without the lease is
// handed nothing.
const std::string kOwner = "host:1:{11111111-2222-4333-8444-555555555555}";

class QueueControlTest : public ::testing::TestWithParam<Engine> {
protected:
    void SetUp() override {
        KOVA_REQUIRE_ENGINE(GetParam());
        database = std::make_unique<TestDatabase>(GetParam());
        db = std::make_unique<CDbAccess>(database->ConnString());
        db->Open();
        for (int cno : {kCno, kOtherCno})
            database->Exec(
                "INSERT INTO Campaign (c_no, c_id, c_type, c_on) VALUES ($1, $2, 2, 1)",
                {int64_t{cno}, "{00000000-0000-4000-8000-00000000000" + std::to_string(cno) + "}"});
        // Only kCno gets a lease, so rows of kOtherCno are never claimable in these tests.
        ASSERT_TRUE(senderlease::Acquire(*db, kCno, kOwner, 60));
    }
    void TearDown() override {
        db.reset();
        database.reset();
    }
    // The default schedule is a day before kNow, so a row is due unless a later schedule is
    // passed.
    void Queue(const std::string& msgId, const std::string& to, int cno = kCno,
               double schedule = kNow - 1) {
        db->SendQueueInsert(cno, msgId, "from@example.com", to, schedule, 0, 0, 10, 20);
    }
    // The recipients of the rows the campaign's sender would take now, in order.
    std::vector<std::string> Claimable() {
        std::vector<std::string> to;
        // The limit of 100 is above any row count used here, so every due row comes back.
        for (const DueQueueRow& r : senderqueue::ClaimDue(*db, kCno, kOwner, kNow, 100))
            to.push_back(r.toAddr);
        // Claimed rows are not handed out again, so releasing them here lets a later Claimable see
        // the same rows.
        senderqueue::ReleaseClaims(*db, kCno, kOwner);
        return to;
    }
    // Scalar returns text, so callers compare with "1", not 1; the where text is spliced into the
    // SQL as given.
    std::string Rows(const std::string& where = "1 = 1") {
        return database->Scalar("SELECT COUNT(*) FROM SendQueue WHERE " + where);
    }

    std::unique_ptr<TestDatabase> database;
    std::unique_ptr<CDbAccess> db;
};

// Each selector alone and together, counted the same way the action then applies.
TEST_P(QueueControlTest, SelectorsMatchByMessageCampaignRecipientDomainAndNode) {
    Queue(Msg(1), "a@example.org");
    Queue(Msg(1), "B@Example.ORG");
    Queue(Msg(2), "c@sub.example.org");
    // This suffix-alike domain must not match example.org.
    Queue(Msg(2), "d@badexample.org");
    Queue(Msg(3), "e@example.org", kOtherCno);
    Queue(Msg(3), "f@other.net", kOtherCno);
    // Two mx2 rows are in kCno (a, c) and one is in kOtherCno (e), which is why "node and
    // campaign" expects 1.
    database->Exec(
        "UPDATE SendQueue SET sq_node = 'mx2' WHERE sq_toaddr IN ('a@example.org', "
        "'c@sub.example.org', 'e@example.org')");
    struct Case {
        const char* name;
        Selection selection;
        int64_t rows;
    };
    const Case cases[] = {
        {"message", {.msgId = Msg(2)}, 2},
        {"campaign", {.cno = kOtherCno}, 2},
        {"recipient, other case", {.recipient = "b@EXAMPLE.org"}, 1},
        {"domain, any case, no subdomain or suffix", {.domain = "EXAMPLE.org"}, 3},
        {"domain in one campaign", {.cno = kCno, .domain = "example.org"}, 2},
        {"message and domain", {.msgId = Msg(3), .domain = "other.net"}, 1},
        {"longer than every address", {.domain = "a-very-long-domain-name.example.org"}, 0},
        {"pattern characters are text", {.domain = "%"}, 0},
        {"node", {.node = "mx2"}, 3},
        {"node and campaign", {.cno = kOtherCno, .node = "mx2"}, 1},
    };
    for (const Case& c : cases) {
        // Nothing is held or claimed yet, so under Hold every selected row counts as matched and
        // none as in flight.
        const queuecontrol::Counts counts = queuecontrol::Count(*db, Action::Hold, c.selection);
        EXPECT_EQ(counts.matched, c.rows) << c.name;
        EXPECT_EQ(counts.inFlight, 0) << c.name;
    }
    // With Delete, an empty selection is refused rather than counted.
    EXPECT_THROW(queuecontrol::Count(*db, Action::Delete, Selection{}), std::invalid_argument);
}

TEST_P(QueueControlTest, HeldRowsAreNeverClaimedUntilReleased) {
    Queue(Msg(1), "a@example.org");
    Queue(Msg(2), "b@example.net");
    Queue(Msg(3), "c@example.org");
    // Only a@ and c@ are in example.org, so 2 rows are held.
    EXPECT_EQ(queuecontrol::Apply(*db, Action::Hold, {.domain = "example.org"}, kNow), 2);
    // Holding again changes nothing; release counts only held rows.
    EXPECT_EQ(queuecontrol::Count(*db, Action::Hold, {.domain = "example.org"}).matched, 0);
    EXPECT_EQ(queuecontrol::Count(*db, Action::Release, {.cno = kCno}).matched, 2);
    // Held rows are skipped by ClaimDue, leaving only the example.net row.
    EXPECT_EQ(Claimable(), std::vector<std::string>{"b@example.net"});
    EXPECT_EQ(queuecontrol::Apply(*db, Action::Release, {.msgId = Msg(3)}, kNow), 1);
    EXPECT_EQ(Claimable(), (std::vector<std::string>{"b@example.net", "c@example.org"}));
    // Msg(3) is already released, so releasing by campaign finds just a@ still held.
    EXPECT_EQ(queuecontrol::Apply(*db, Action::Release, {.cno = kCno}, kNow), 1);
    EXPECT_EQ(Claimable().size(), 3u);
}

TEST_P(QueueControlTest, RetryMakesRowsDueAndDeleteRemovesThem) {
    Queue(Msg(1), "a@example.org", kCno, kNow + 1);  // due tomorrow
    Queue(Msg(2), "b@example.net", kCno, kNow + 1);
    EXPECT_TRUE(Claimable().empty());
    // The recipient matches regardless of case; retry makes the row due at kNow even though it was
    // scheduled for a day later.
    EXPECT_EQ(queuecontrol::Apply(*db, Action::Retry, {.recipient = "A@example.org"}, kNow), 1);
    EXPECT_EQ(Claimable(), std::vector<std::string>{"a@example.org"});
    EXPECT_EQ(queuecontrol::Apply(*db, Action::Delete, {.domain = "example.net"}, kNow), 1);
    // Retry left a@ and delete removed b@, so one row remains.
    EXPECT_EQ(Rows(), "1");
}

// A row a live sender has taken is in flight: its result will be committed against it, so
// no action touches it; once its sender's lease is gone it is an ordinary row again.
TEST_P(QueueControlTest, RowsInFlightAreLeftAloneAndCounted) {
    Queue(Msg(1), "a@example.org");
    Queue(Msg(2), "b@example.org");
    // With a limit of 1, one of the two rows is claimed and stays claimed, since nothing releases
    // it.
    ASSERT_EQ(senderqueue::ClaimDue(*db, kCno, kOwner, kNow, 1).size(), 1u);
    // For each action the claimed row is reported as in flight and not as matched, so matched is 1
    // of the 2 rows.
    for (Action action : {Action::Delete, Action::Hold, Action::Retry}) {
        const queuecontrol::Counts counts = queuecontrol::Count(*db, action, {.cno = kCno});
        EXPECT_EQ(counts.matched, 1) << queuecontrol::ActionName(action);
        EXPECT_EQ(counts.inFlight, 1) << queuecontrol::ActionName(action);
    }
    // Only the unclaimed row is deleted; the claimed one survives, as the next check shows.
    EXPECT_EQ(queuecontrol::Apply(*db, Action::Delete, {.cno = kCno}, kNow), 1);
    EXPECT_EQ(Rows("sq_claim IS NOT NULL"), "1");
    EXPECT_EQ(campaignfigures::CampaignQueue(*db, kCno, kNow).inFlight, 1);
    // Renewing for -2 seconds puts the lease's end in the past.
    ASSERT_TRUE(senderlease::Renew(*db, kCno, kOwner, -2));  // its time is over
    EXPECT_EQ(queuecontrol::Count(*db, Action::Delete, {.cno = kCno}).inFlight, 0);
    // With the lease over, the claimed row counts as an ordinary row and is deleted.
    EXPECT_EQ(queuecontrol::Apply(*db, Action::Delete, {.cno = kCno}, kNow), 1);
    EXPECT_EQ(Rows(), "0");
}

TEST_P(QueueControlTest, APausedCampaignHasNothingClaimedUntilResumed) {
    Queue(Msg(1), "a@example.org");
    // CampaignOn gives an optional: true or false for a known campaign, nullopt for an unknown
    // number such as 99.
    EXPECT_EQ(queuecontrol::CampaignOn(*db, kCno), true);
    ASSERT_TRUE(queuecontrol::SetCampaignOn(*db, kCno, false));
    EXPECT_EQ(queuecontrol::CampaignOn(*db, kCno), false);
    EXPECT_TRUE(Claimable().empty());
    ASSERT_TRUE(queuecontrol::SetCampaignOn(*db, kCno, true));
    EXPECT_EQ(Claimable().size(), 1u);
    EXPECT_FALSE(queuecontrol::SetCampaignOn(*db, 99, false));
    EXPECT_EQ(queuecontrol::CampaignOn(*db, 99), std::nullopt);
}

TEST_P(QueueControlTest, CampaignFiguresCountQueueAndSendLog) {
    Queue(Msg(1), "a@example.org");                  // due
    Queue(Msg(2), "b@example.org", kCno, kNow + 1);  // later
    Queue(Msg(3), "c@example.org");                  // held
    // Msg(2) is both scheduled later and flagged 2, which the figures count as deferred.
    database->Exec(
        "UPDATE SendQueue SET sq_flag = 2, sq_class = 'mailbox-full' WHERE sq_msgid = $1",
        {Msg(2)});
    queuecontrol::Apply(*db, Action::Hold, {.msgId = Msg(3)}, kNow);
    db->CreateSendLogTable(kCno);
    const std::string log = "SendLog_" + std::to_string(kCno);
    // Both 250s count as delivered and the 550 as failed; the times fall about 86 s, half a day
    // and 173 s before kNow.
    for (const auto& [result, when] :
         {std::pair{250, kNow - 0.001}, std::pair{250, kNow - 0.5}, std::pair{550, kNow - 0.002}})
        database->Exec("INSERT INTO " + log +
                           " (sl_time, sl_msgid, sl_toaddr, sl_result, sl_desc) VALUES ($1, 'x', "
                           "'y@example.org', $2, 'z')",
                       {OleDateToDbText(when), int64_t{result}});
    // Three rows are queued. Only Msg(1) is due, since Msg(3) is held and Msg(2) is later. The
    // next attempt is the earliest schedule, kNow - 1.
    const campaignfigures::QueueState q = campaignfigures::CampaignQueue(*db, kCno, kNow);
    EXPECT_EQ(q.queued, 3);
    EXPECT_EQ(q.due, 1);
    EXPECT_EQ(q.held, 1);
    EXPECT_EQ(q.deferred, 1);
    EXPECT_NEAR(q.nextAttempt, kNow - 1, 1e-6);
    // kNow - 0.01 is about 14 minutes back, so the half-day-old 250 is left out: 2 results, 1
    // delivered.
    const campaignfigures::Results recent = campaignfigures::ResultsSince(*db, kCno, kNow - 0.01);
    EXPECT_EQ(recent.all, 2);
    EXPECT_EQ(recent.delivered, 1);
    ASSERT_TRUE(queuecontrol::SetCampaignOn(*db, kCno, false));
    bool seen = false;
    // The campaign list counts the whole send log, so delivered is 2 here, not 1.
    for (const campaignfigures::CampaignLine& line : campaignfigures::Campaigns(*db)) {
        if (line.cno != kCno) continue;
        seen = true;
        EXPECT_FALSE(line.on);
        EXPECT_EQ(line.queued, 3);
        EXPECT_EQ(line.deferred, 1);
        EXPECT_EQ(line.held, 1);
        EXPECT_EQ(line.delivered, 2);
        EXPECT_EQ(line.failed, 1);
        EXPECT_GT(line.lastActivity, kNow - 0.01);  // the rows were queued now
    }
    EXPECT_TRUE(seen);
}

// One row in every age band on each engine: the bands compare times, not the year.
TEST_P(QueueControlTest, SummaryAgeBandsPlaceRowsByTheirAge) {
    // sq_time is compared with the real clock, so the rows are aged from the local time now rather
    // than from kNow.
    const double now = platform::ToOleDate(platform::NowLocal());
    // With band limits of 1 minute, 1 hour and 1 day, these ages fall one into each of bands 0 to
    // 3.
    const double ages[] = {10.0 / 86400, 10.0 / 1440, 5.0 / 24, 3.0};  // 10 s, 10 min, 5 h, 3 d
    for (int i = 0; i < 4; ++i) {
        Queue(Msg(i), "a@example.org");
        database->Exec("UPDATE SendQueue SET sq_time = $1 WHERE sq_msgid = $2",
                       {OleDateToDbText(now - ages[i]), Msg(i)});
    }
    const std::vector<dbops::QueueShape> shape =
        dbops::QueueShapeByCampaign(*db, {now - 1.0 / 1440, now - 1.0 / 24, now - 1.0});
    ASSERT_EQ(shape.size(), 4u);
    for (int band = 0; band < 4; ++band) {
        EXPECT_EQ(shape[band].band, band);
        EXPECT_EQ(shape[band].rows, 1) << "band " << band;
        // The oldest time may differ from the written one by up to a second.
        EXPECT_NEAR(shape[band].oldest, now - ages[band], 1.0 / 86400) << "band " << band;
    }
}

// A queue table of an earlier version gets the hold column; its rows are not held.
TEST_P(QueueControlTest, InitDbAddsTheHoldColumnToAnEarlierQueue) {
    TestDatabase old(GetParam(), false);
    // This table has no sq_hold column, which the upgrade must add.
    old.Exec(
        "CREATE TABLE SendQueue (sq_no INTEGER PRIMARY KEY, sq_cno INTEGER NOT NULL, sq_msgid TEXT "
        "NOT NULL, sq_fromaddr TEXT NOT NULL, sq_toaddr TEXT NOT NULL, sq_schedule TIMESTAMP NOT "
        "NULL, sq_flag INTEGER NOT NULL, sq_position BIGINT NOT NULL, sq_length INTEGER NOT NULL, "
        "sq_msgsize INTEGER NOT NULL, sq_time TIMESTAMP)");
    old.Exec(
        "INSERT INTO SendQueue VALUES (1, 3, 'm', 'f@x.org', 't@x.org', '2026-01-01 00:00:00', "
        "0, 0, 1, 1, NULL)");
    CDbAccess access(old.ConnString());
    access.Open();
    CreateOrUpgradeSchema(access);
    CreateOrUpgradeSchema(access);  // twice: nothing to add the second time
    // The added column reads 0 on the row that already existed, so that row is not held.
    EXPECT_EQ(old.Scalar("SELECT sq_hold FROM SendQueue WHERE sq_no = 1"), "0");
    // The upgraded table is selectable by recipient, again regardless of case.
    EXPECT_EQ(queuecontrol::Apply(access, Action::Hold, {.recipient = "T@X.ORG"}, kNow), 1);
}

// Two faults of housekeeping: refused input was never trimmed, and a removed campaign left
// its send rate behind.
TEST_P(QueueControlTest, RejectsAreTrimmedAndARemovedCampaignTakesItsSendRate) {
    // These rejects are 40 and 1 days old, and the cutoff at 30 days removes only the first.
    for (double when : {kNow - 40, kNow - 1})
        database->Exec(
            "INSERT INTO RejectedInput (rj_time, rj_source, rj_reason) VALUES ($1, "
            "'XDATA', 'r')",
            {OleDateToDbText(when)});
    RemoveRejectsBefore(*db, kNow - 30);
    EXPECT_EQ(database->Scalar("SELECT COUNT(*) FROM RejectedInput"), "1");

    // The campaign is marked deleted before CampaignDeleteDelete runs on it.
    database->Exec("UPDATE Campaign SET c_deleted = 1 WHERE c_no = $1", {int64_t{kOtherCno}});
    for (int cno : {kCno, kOtherCno})
        database->Exec("INSERT INTO GlobalConfig (gc_attr_name, gc_attr_value) VALUES ($1, '5')",
                       {"SendRate_" + std::to_string(cno)});
    // Removing kOtherCno also removes its SendRate_ entry and leaves the one of kCno.
    db->CampaignDeleteDelete(kOtherCno);
    EXPECT_EQ(database->Scalar("SELECT COUNT(*) FROM GlobalConfig WHERE gc_attr_name LIKE "
                               "'SendRate_%'"),
              "1");
    EXPECT_EQ(database->Scalar("SELECT gc_attr_name FROM GlobalConfig WHERE gc_attr_name LIKE "
                               "'SendRate_%'"),
              "SendRate_" + std::to_string(kCno));
}

// Test names carry the engine's name, so a failure shows which database it ran on.
INSTANTIATE_TEST_SUITE_P(Engines, QueueControlTest,
                         ::testing::Values(Engine::SQLite, Engine::PostgreSQL),
                         [](const auto& info) {
                             return std::string(TestDatabase::EngineName(info.param));
                         });

}  // namespace
