#include "db/SenderQueue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "db/DbSchema.h"
#include "db/SenderLease.h"
#include "support/TestDatabase.h"

namespace {

using Engine = TestDatabase::Engine;

constexpr const char* kMsgIds[] = {"{7C9E6679-7425-40DE-944B-E07FC1F90AE7}",
                                   "{8D9E6679-7425-40DE-944B-E07FC1F90AE7}",
                                   "{9E9E6679-7425-40DE-944B-E07FC1F90AE7}"};
constexpr double kNow = 46000.5;  // an OLE date

class SenderQueueTest : public ::testing::TestWithParam<Engine> {
protected:
    void SetUp() override {
        KOVA_REQUIRE_ENGINE(GetParam());
        database = std::make_unique<TestDatabase>(GetParam());
        db = std::make_unique<CDbAccess>(database->ConnString());
        db->Open();
        db->CreateSendLogTable(kCno);
        ASSERT_TRUE(senderlease::Acquire(*db, kCno, kOwner, 60));
    }
    void TearDown() override {
        db.reset();
        database.reset();
    }
    void Queue(int i, double schedule, int cno = kCno) {
        db->SendQueueInsert(cno, kMsgIds[i], "from@example.com",
                            "to" + std::to_string(i) + "@example.com", schedule, 0, 100 * i, 10 + i,
                            20 + i);
    }
    std::vector<int64_t> Claim(const std::string& owner = kOwner, double now = kNow,
                               int limit = 10) {
        std::vector<int64_t> out;
        for (const DueQueueRow& r : senderqueue::ClaimDue(*db, kCno, owner, now, limit))
            out.push_back(r.no);
        return out;
    }
    std::vector<int64_t> AllNumbers() {
        std::vector<int64_t> out;
        for (const auto& row : database->Exec("SELECT sq_no FROM SendQueue ORDER BY sq_no").rows)
            out.push_back(std::stoll(*row[0]));
        return out;
    }

    static constexpr int kCno = 7;
    static inline const std::string kOwner = "host:1:{11111111-2222-4333-8444-555555555555}";
    static inline const std::string kOther = "host:2:{66666666-2222-4333-8444-555555555555}";
    std::unique_ptr<TestDatabase> database;
    std::unique_ptr<CDbAccess> db;
};

TEST_P(SenderQueueTest, DueRowsAreClaimedOnceInOrderByTheLeaseHolderOnly) {
    Queue(0, 0.0);              // no schedule
    Queue(1, kNow + 1.0 / 24);  // an hour later
    Queue(2, kNow - 1.0);       // yesterday
    db->SendQueueInsert(kCno + 1, kMsgIds[0], "a@example.com", "b@example.com", 0.0, 0, 0, 1, 1);
    // Without the campaign's lease nothing is handed out.
    EXPECT_TRUE(Claim(kOther).empty());
    std::vector<DueQueueRow> rows = senderqueue::ClaimDue(*db, kCno, kOwner, kNow, 10);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_LT(rows[0].no, rows[1].no);
    EXPECT_EQ(rows[0].toAddr, "to0@example.com");
    EXPECT_EQ(rows[1].toAddr, "to2@example.com");
    EXPECT_EQ(rows[1].msgId, kMsgIds[2]);
    EXPECT_EQ(rows[1].position, 200);
    EXPECT_EQ(rows[1].length, 12u);
    EXPECT_EQ(rows[1].msgSize, 22u);
    EXPECT_EQ(database->Scalar("SELECT COUNT(*) FROM SendQueue WHERE sq_claim = $1", {kOwner}),
              "2");
    // Claimed rows are handed out once, also to their claimant; the later one when it is due.
    EXPECT_TRUE(Claim().empty());
    EXPECT_EQ(Claim(kOwner, kNow + 1.0 / 12), std::vector<int64_t>{AllNumbers()[1]});
    DueQueueRow first;
    ASSERT_TRUE(senderqueue::SelectFirst(*db, kCno, first));
    EXPECT_EQ(first.no, rows[0].no);
}

TEST_P(SenderQueueTest, ABatchIsBoundedAndReleasedClaimsAreHandedOutAgain) {
    for (int i = 0; i < 3; ++i) Queue(i, 0.0);
    const std::vector<int64_t> all = AllNumbers();
    EXPECT_EQ(Claim(kOwner, kNow, 2), (std::vector<int64_t>{all[0], all[1]}));
    EXPECT_EQ(Claim(kOwner, kNow, 2), (std::vector<int64_t>{all[2]}));
    senderqueue::ReleaseClaims(*db, kCno, kOwner);
    EXPECT_EQ(database->Scalar("SELECT COUNT(*) FROM SendQueue WHERE sq_claim IS NOT NULL"), "0");
    EXPECT_EQ(Claim(), all);
}

// A sender that died leaves its rows claimed: they wait while its lease lives and go to the
// next holder of the campaign's lease once it is over.
TEST_P(SenderQueueTest, RowsOfASenderWhoseLeaseIsGoneGoToTheNextHolder) {
    for (int i = 0; i < 2; ++i) Queue(i, 0.0);
    ASSERT_EQ(Claim().size(), 2u);
    EXPECT_FALSE(senderlease::Acquire(*db, kCno, kOther, 60));
    EXPECT_TRUE(Claim(kOther).empty());
    ASSERT_TRUE(senderlease::Renew(*db, kCno, kOwner, -2));  // its time is over
    ASSERT_TRUE(senderlease::Acquire(*db, kCno, kOther, 60));
    EXPECT_TRUE(Claim().empty()) << "the old owner has no lease any more";
    EXPECT_EQ(Claim(kOther), AllNumbers());
    EXPECT_EQ(database->Scalar("SELECT COUNT(*) FROM SendQueue WHERE sq_claim = $1", {kOther}),
              "2");
}

TEST_P(SenderQueueTest, ReferencedEndIsTheEndOfTheFurthestRecordOfTheCampaign) {
    const std::string id = "{3F2A9C1E-5B7D-4E8F-A1C3-9D5E7F1B3A2C}";
    int cno = 0;
    db->CreateRelayCampaign(id, "", "store end", "", cno);
    EXPECT_EQ(db->SendQueueReferencedEnd(id), 0);
    db->SendQueueInsert(cno, kMsgIds[0], "a@example.com", "b@example.com", 0.0, 0, 5000, 300, 900);
    db->SendQueueInsert(cno, kMsgIds[1], "a@example.com", "c@example.com", 0.0, 0, 100, 50, 90);
    db->SendQueueInsert(cno + 1, kMsgIds[2], "a@example.com", "d@example.com", 0.0, 0, 9000, 9, 9);
    EXPECT_EQ(db->SendQueueReferencedEnd(id), 5300);
    std::string lower = id;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(db->SendQueueReferencedEnd(lower), 5300);
    EXPECT_EQ(db->SendQueueReferencedEnd("not a campaign"), 0);
}

TEST_P(SenderQueueTest, ResultsRemoveOrRescheduleTheirRowsInOneTransaction) {
    for (int i = 0; i < 3; ++i) Queue(i, 0.0);
    std::vector<DueQueueRow> rows = senderqueue::ClaimDue(*db, kCno, kOwner, kNow, 10);
    ASSERT_EQ(rows.size(), 3u);
    auto result = [&](int i, SendAttemptResult::Kind kind, int code, const char* text,
                      const char* replyClass = "") {
        SendAttemptResult r;
        r.replyClass = replyClass;
        r.kind = kind;
        r.queueNo = rows[i].no;
        r.msgId = rows[i].msgId;
        r.toAddr = rows[i].toAddr;
        r.result = code;
        r.description = text;
        r.time = kNow;
        r.nextSchedule = kNow + 1.0 / 1440;
        r.attempts = 1;
        return r;
    };
    const std::vector<SendAttemptResult> results = {
        result(0, SendAttemptResult::Kind::Done, 250, "250 2.0.0 Ok", "delivered"),
        result(1, SendAttemptResult::Kind::Retry, 451, "451 try later", "server-trouble"),
        result(2, SendAttemptResult::Kind::Done, 550, "550 no such user", "invalid-recipient")};
    senderqueue::CommitResults(*db, kCno, results);
    // Committed again, as after a commit whose answer was lost: nothing changes.
    senderqueue::CommitResults(*db, kCno, results);
    // The rescheduled row is not due now, but a minute later, and no longer claimed.
    EXPECT_TRUE(Claim().empty());
    std::vector<DueQueueRow> later =
        senderqueue::ClaimDue(*db, kCno, kOwner, kNow + 2.0 / 1440, 10);
    ASSERT_EQ(later.size(), 1u);
    EXPECT_EQ(later[0].no, rows[1].no);
    EXPECT_EQ(later[0].flag, 1);
    RecordsetPtr log = senderqueue::SendLogSelectAll(*db, kCno);
    ASSERT_TRUE(log);
    std::vector<std::string> lines;
    for (; !log->IsEOF(); log->MoveNext())
        lines.push_back(log->GetString("sl_toaddr") + " " + log->GetString("sl_result") + " " +
                        log->GetString("sl_desc") + " [" + log->GetString("sl_class") + "]");
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "to0@example.com 250 250 2.0.0 Ok [delivered]",
                         "to2@example.com 550 550 no such user [invalid-recipient]"}));
    // The waiting row keeps the class of its last attempt for the summary.
    std::vector<std::string> counts;
    for (const senderqueue::ClassCount& c : senderqueue::CountByClass(*db, kCno))
        counts.push_back(c.replyClass + " " + std::to_string(c.delivered) + "/" +
                         std::to_string(c.failed) + "/" + std::to_string(c.deferred));
    std::sort(counts.begin(), counts.end());
    EXPECT_EQ(counts, (std::vector<std::string>{"delivered 1/0/0", "invalid-recipient 0/1/0",
                                                "server-trouble 0/0/1"}));

    // A result that cannot be written leaves every row of its transaction as it was.
    db->DropSendLogTable(kCno);
    EXPECT_THROW(senderqueue::CommitResults(*db, kCno,
                                            {result(1, SendAttemptResult::Kind::Retry, 451, "x"),
                                             result(1, SendAttemptResult::Kind::Done, 250, "y")}),
                 CDbError);
    senderqueue::ReleaseClaims(*db, kCno, kOwner);
    EXPECT_EQ(Claim(kOwner, kNow + 2.0 / 1440).size(), 1u);
    EXPECT_EQ(senderqueue::SendLogSelectAll(*db, kCno), nullptr);
}

// The count is kept by the second of the database's clock, so that every node counts alike:
// the three takes are repeated until they fall within one such second.
TEST_P(SenderQueueTest, SharedLimitCountsTheMessagesOfADomainPerSecond) {
    auto dbSecond = [&] {
        return database->Scalar("SELECT " + db->Connection().EpochSecondsNow());
    };
    bool withinOneSecond = false;
    for (int attempt = 0; attempt < 5 && !withinOneSecond; ++attempt) {
        database->Exec("DELETE FROM ShareSendLimit");
        const std::string before = dbSecond();
        const bool first = senderqueue::ShareSendLimitTake(*db, "example.com", 2, kNow);
        const bool second = senderqueue::ShareSendLimitTake(*db, "example.com", 2, kNow);
        const bool third = senderqueue::ShareSendLimitTake(*db, "example.com", 2, kNow);
        const bool otherDomain = senderqueue::ShareSendLimitTake(*db, "example.org", 2, kNow);
        if (dbSecond() != before) continue;
        withinOneSecond = true;
        EXPECT_TRUE(first && second);
        EXPECT_FALSE(third);
        EXPECT_TRUE(otherDomain);
    }
    ASSERT_TRUE(withinOneSecond);
    // A count of a second that is over starts again at one.
    database->Exec("UPDATE ShareSendLimit SET ssl_second = ssl_second - 5");
    EXPECT_TRUE(senderqueue::ShareSendLimitTake(*db, "example.com", 2, kNow));
    EXPECT_EQ(
        database->Scalar("SELECT ssl_count FROM ShareSendLimit WHERE ssl_domain = 'example.com'"),
        "1");
}

// Nodes that share the database each deliver the rows whose records are in their own stores;
// a row that names no node (a writer without one) is anyone's.
TEST_P(SenderQueueTest, ASenderTakesOnlyTheRowsOfItsNode) {
    auto a = database->OpenAsNode("a");
    auto b = database->OpenAsNode("b");
    auto queue = [&](CDbAccess& access, int i) {
        access.SendQueueInsert(kCno, kMsgIds[i], "from@example.com", "to@example.com", 0.0, 0,
                               1000 * (i + 1), 10, 20);
    };
    queue(*a, 0);
    queue(*b, 1);
    queue(*db, 2);
    const std::vector<int64_t> all = AllNumbers();
    ASSERT_TRUE(senderlease::Acquire(*a, kCno, "a-sender", 60));
    ASSERT_TRUE(senderlease::Acquire(*b, kCno, "b-sender", 60));
    auto claim = [&](CDbAccess& access, const std::string& owner) {
        std::vector<int64_t> out;
        for (const DueQueueRow& r : senderqueue::ClaimDue(access, kCno, owner, kNow, 10))
            out.push_back(r.no);
        return out;
    };
    EXPECT_EQ(claim(*b, "b-sender"), (std::vector<int64_t>{all[1], all[2]}));
    EXPECT_EQ(claim(*a, "a-sender"), (std::vector<int64_t>{all[0]}));
    // A store's furthest record is found among its own node's rows only.
    const std::string id = "{3F2A9C1E-5B7D-4E8F-A1C3-9D5E7F1B3A2C}";
    database->Exec("INSERT INTO Campaign (c_no, c_id, c_type) VALUES ($1, $2, 2)",
                   {int64_t{kCno}, id});
    EXPECT_EQ(a->SendQueueReferencedEnd(id), 3010);  // its own row and the one of no node
    EXPECT_EQ(b->SendQueueReferencedEnd(id), 3010);
    database->Exec("DELETE FROM SendQueue WHERE sq_node IS NULL");
    EXPECT_EQ(a->SendQueueReferencedEnd(id), 1010);
    EXPECT_EQ(b->SendQueueReferencedEnd(id), 2010);
}

// A send log made before reply classes: the sender's start (CreateSendLogTable) and init-db
// both add the column; its rows stay, without a class, and are counted as such.
TEST_P(SenderQueueTest, SendLogsOfAnEarlierVersionGetTheClassColumn) {
    for (int cno : {11, 12}) {
        database->Exec("INSERT INTO Campaign (c_no, c_id, c_type) VALUES ($1, $2, 1)",
                       {int64_t{cno}, std::string(kMsgIds[cno - 11])});
        database->Exec("CREATE TABLE SendLog_" + std::to_string(cno) +
                       " (sl_no INTEGER PRIMARY KEY, sl_time TIMESTAMP NOT NULL, sl_msgid TEXT, "
                       "sl_toaddr TEXT, sl_result INTEGER NOT NULL DEFAULT 0, sl_desc TEXT)");
        database->Exec("INSERT INTO SendLog_" + std::to_string(cno) +
                       " VALUES (1, '2026-01-01 00:00:00', 'm', 'a@example.com', 550, 'x')");
    }
    RecordsetPtr old = senderqueue::SendLogSelectAll(*db, 11);
    ASSERT_TRUE(old);
    EXPECT_EQ(old->GetString("sl_class"), "");
    const auto counts = senderqueue::CountByClass(*db, 11);
    ASSERT_EQ(counts.size(), 1u);
    EXPECT_EQ(counts[0].replyClass, "");
    EXPECT_EQ(counts[0].failed, 1);

    db->CreateSendLogTable(11);
    CreateOrUpgradeSchema(*db);
    CreateOrUpgradeSchema(*db);  // twice: nothing to add the second time
    for (const char* table : {"SendLog_11", "SendLog_12"})
        EXPECT_EQ(database->Scalar(std::string("SELECT COUNT(*) FROM ") + table +
                                   " WHERE sl_class IS NULL AND sl_desc = 'x'"),
                  "1")
            << table;
}

INSTANTIATE_TEST_SUITE_P(Engines, SenderQueueTest,
                         ::testing::Values(Engine::SQLite, Engine::PostgreSQL),
                         [](const auto& info) {
                             return std::string(TestDatabase::EngineName(info.param));
                         });

}  // namespace
