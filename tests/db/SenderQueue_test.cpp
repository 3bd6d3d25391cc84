#include "db/SenderQueue.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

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
    std::vector<int64_t> DueNumbers(int64_t after = 0, int limit = 10) {
        std::vector<int64_t> out;
        for (const DueQueueRow& r : senderqueue::SelectDue(*db, kCno, after, kNow, limit))
            out.push_back(r.no);
        return out;
    }

    static constexpr int kCno = 7;
    std::unique_ptr<TestDatabase> database;
    std::unique_ptr<CDbAccess> db;
};

TEST_P(SenderQueueTest, DueRowsAreTheCampaignsRowsScheduledUpToNowInOrder) {
    Queue(0, 0.0);              // no schedule
    Queue(1, kNow + 1.0 / 24);  // an hour later
    Queue(2, kNow - 1.0);       // yesterday
    db->SendQueueInsert(kCno + 1, kMsgIds[0], "a@example.com", "b@example.com", 0.0, 0, 0, 1, 1);
    std::vector<DueQueueRow> rows = senderqueue::SelectDue(*db, kCno, 0, kNow, 10);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_LT(rows[0].no, rows[1].no);
    EXPECT_EQ(rows[0].toAddr, "to0@example.com");
    EXPECT_EQ(rows[1].toAddr, "to2@example.com");
    EXPECT_EQ(rows[1].msgId, kMsgIds[2]);
    EXPECT_EQ(rows[1].position, 200);
    EXPECT_EQ(rows[1].length, 12u);
    EXPECT_EQ(rows[1].msgSize, 22u);
    // A pass goes on after the last row it was given, and a batch is bounded.
    EXPECT_EQ(DueNumbers(rows[0].no), std::vector<int64_t>{rows[1].no});
    EXPECT_EQ(DueNumbers(0, 1), std::vector<int64_t>{rows[0].no});
    DueQueueRow first;
    ASSERT_TRUE(senderqueue::SelectFirst(*db, kCno, first));
    EXPECT_EQ(first.no, rows[0].no);
}

TEST_P(SenderQueueTest, ResultsRemoveOrRescheduleTheirRowsInOneTransaction) {
    for (int i = 0; i < 3; ++i) Queue(i, 0.0);
    std::vector<DueQueueRow> rows = senderqueue::SelectDue(*db, kCno, 0, kNow, 10);
    ASSERT_EQ(rows.size(), 3u);
    auto result = [&](int i, SendAttemptResult::Kind kind, int code, const char* text) {
        SendAttemptResult r;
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
    senderqueue::CommitResults(*db, kCno,
                               {result(0, SendAttemptResult::Kind::Done, 250, "250 2.0.0 Ok"),
                                result(1, SendAttemptResult::Kind::Retry, 451, "451 try later"),
                                result(2, SendAttemptResult::Kind::Done, 550, "550 no such user")});
    // The rescheduled row is not due now, but a minute later.
    EXPECT_TRUE(DueNumbers().empty());
    std::vector<DueQueueRow> later = senderqueue::SelectDue(*db, kCno, 0, kNow + 2.0 / 1440, 10);
    ASSERT_EQ(later.size(), 1u);
    EXPECT_EQ(later[0].no, rows[1].no);
    EXPECT_EQ(later[0].flag, 1);
    RecordsetPtr log = senderqueue::SendLogSelectAll(*db, kCno);
    ASSERT_TRUE(log);
    std::vector<std::string> lines;
    for (; !log->IsEOF(); log->MoveNext())
        lines.push_back(log->GetString("sl_toaddr") + " " + log->GetString("sl_result") + " " +
                        log->GetString("sl_desc"));
    EXPECT_EQ(lines, (std::vector<std::string>{"to0@example.com 250 250 2.0.0 Ok",
                                               "to2@example.com 550 550 no such user"}));

    // A result that cannot be written leaves every row of its transaction as it was.
    db->DropSendLogTable(kCno);
    EXPECT_THROW(senderqueue::CommitResults(*db, kCno,
                                            {result(1, SendAttemptResult::Kind::Retry, 451, "x"),
                                             result(1, SendAttemptResult::Kind::Done, 250, "y")}),
                 CDbError);
    EXPECT_EQ(senderqueue::SelectDue(*db, kCno, 0, kNow + 2.0 / 1440, 10).size(), 1u);
    EXPECT_EQ(senderqueue::SendLogSelectAll(*db, kCno), nullptr);
}

TEST_P(SenderQueueTest, SharedLimitCountsTheMessagesOfADomainPerSecond) {
    const double second = 1.0 / 86400;
    EXPECT_TRUE(senderqueue::ShareSendLimitTake(*db, "example.com", 2, kNow));
    EXPECT_TRUE(senderqueue::ShareSendLimitTake(*db, "example.com", 2, kNow + 0.2 * second));
    EXPECT_FALSE(senderqueue::ShareSendLimitTake(*db, "example.com", 2, kNow + 0.4 * second));
    EXPECT_TRUE(senderqueue::ShareSendLimitTake(*db, "example.org", 2, kNow + 0.4 * second));
    EXPECT_TRUE(senderqueue::ShareSendLimitTake(*db, "example.com", 2, kNow + 1.0 * second));
}

INSTANTIATE_TEST_SUITE_P(Engines, SenderQueueTest,
                         ::testing::Values(Engine::SQLite, Engine::PostgreSQL),
                         [](const auto& info) {
                             return std::string(TestDatabase::EngineName(info.param));
                         });

}  // namespace
