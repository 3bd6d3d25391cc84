// Results of messages the host has taken are never lost to a failing commit: they are kept
// on disk at once and committed later, by the committer's next try or the next sender.
#include "sender/ResultCommitter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "db/DbAccess.h"
#include "db/SenderLease.h"
#include "log/LogFile.h"
#include "sender/ResultJournal.h"
#include "support/TestDatabase.h"

namespace {

using namespace std::chrono_literals;

// Campaign number given to the send log table helpers and the committer; the queries below read
// SendLog_3, so changing it means changing those table names too.
constexpr int kCno = 3;

// A Done result for one queue row with a fixed message id, reply 250 and time; tests change only
// the row and recipient, then overwrite fields as needed.
SendAttemptResult Delivered(int64_t queueNo, const std::string& to) {
    SendAttemptResult r;
    r.kind = SendAttemptResult::Kind::Done;
    r.queueNo = queueNo;
    r.msgId = "{7C9E6679-7425-40DE-944B-E07FC1F90AE7}";
    r.toAddr = to;
    r.result = 250;
    r.description = "250 2.0.0 Ok: queued as A1B2";
    r.time = 46000.5;
    return r;
}

TEST(ResultJournal, KeepsReplacesAndForgetsResultsByRow) {
    TestDatabase scratch;
    // The journal lies in a campaign subfolder that does not exist yet, so the first Load finds no
    // file and returns 0 with nothing loaded.
    CResultJournal journal(scratch.Folder() + "/campaign/" + CResultJournal::kFileName);
    std::vector<SendAttemptResult> loaded;
    ASSERT_EQ(journal.Load(loaded), 0);  // no file: nothing kept
    EXPECT_TRUE(loaded.empty());

    SendAttemptResult odd = Delivered(7, "a@example.com");
    // Tab, CR LF and backslash must survive the journal's tab-separated lines unchanged.
    odd.description = "451 4.3.0 two\tparts\r\nand a \\ line";
    SendAttemptResult retry = Delivered(8, "b@example.com");
    retry.kind = SendAttemptResult::Kind::Retry;
    retry.result = 451;
    retry.attempts = 3;
    retry.nextSchedule = 46000.75;
    retry.replyClass = "server-trouble";
    ASSERT_EQ(journal.Keep({odd, retry}), 0);
    SendAttemptResult newer = Delivered(8, "b@example.com");
    // Keeping row 8 again replaces its Retry result, so Load gives two entries: row 7 first, then
    // row 8 as Done.
    ASSERT_EQ(journal.Keep({newer}), 0);  // the row's later result replaces the earlier one
    ASSERT_EQ(journal.Load(loaded), 0);
    ASSERT_EQ(loaded.size(), 2u);
    EXPECT_EQ(loaded[0].description, odd.description);
    EXPECT_EQ(loaded[0].queueNo, 7);
    EXPECT_EQ(loaded[0].time, odd.time);
    EXPECT_EQ(loaded[1].kind, SendAttemptResult::Kind::Done);
    EXPECT_EQ(loaded[1].queueNo, 8);

    SendAttemptResult parsed;
    ASSERT_TRUE(CResultJournal::Parse(CResultJournal::Format(retry), parsed));
    EXPECT_EQ(parsed.kind, SendAttemptResult::Kind::Retry);
    EXPECT_EQ(parsed.attempts, 3);
    EXPECT_EQ(parsed.result, 451);
    EXPECT_EQ(parsed.nextSchedule, retry.nextSchedule);
    EXPECT_EQ(parsed.replyClass, "server-trouble");
    // A line with too few fields is refused.
    EXPECT_FALSE(CResultJournal::Parse("D\t1\t2", parsed));
    // A line of a sender before reply classes: no class.
    ASSERT_TRUE(
        CResultJournal::Parse("D\t9\t0\t250\t46000.5\t0\tm\tc@example.com\t250 2.0.0 Ok", parsed));
    // This nine-field line has no reply class field, which Parse leaves empty.
    EXPECT_EQ(parsed.queueNo, 9);
    EXPECT_EQ(parsed.description, "250 2.0.0 Ok");
    EXPECT_EQ(parsed.replyClass, "");

    ASSERT_EQ(journal.Forget({odd}), 0);
    ASSERT_EQ(journal.Load(loaded), 0);
    ASSERT_EQ(loaded.size(), 1u);
    // Forgetting every kept result deletes the journal file itself.
    ASSERT_EQ(journal.Forget(loaded), 0);
    EXPECT_FALSE(std::filesystem::exists(journal.Path()));
}

// Each test gets a fresh database with the campaign's send log table and one queue row; queueNo
// holds that row's sq_no, which the results refer to.
class ResultCommitterTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(database.Folder() + "/logs");
        db.Open();
        db.CreateSendLogTable(kCno);
        db.SendQueueInsert(kCno, "{7C9E6679-7425-40DE-944B-E07FC1F90AE7}", "shop@example.com",
                           "a@example.com", 0.0, 0, 0, 10, 20);
        queueNo = std::stoll(database.Scalar("SELECT sq_no FROM SendQueue"));
    }
    void TearDown() override { db.Close(); }
    // Polls up to 1000 times 10 ms, about ten seconds, because the committer writes the journal
    // from its own thread.
    bool WaitForJournal() {
        for (int i = 0; i < 1000 && !std::filesystem::exists(journal.Path()); ++i)
            std::this_thread::sleep_for(10ms);
        return std::filesystem::exists(journal.Path());
    }

    TestDatabase database;
    CDbAccess db{database.ConnString()};
    CLogFile log{"veduvudaz", "4.0", database.Folder() + "/logs", "%04d%02d%02d.log"};
    CResultJournal journal{database.Folder() + "/" + CResultJournal::kFileName};
    int64_t queueNo = 0;
};

TEST_F(ResultCommitterTest, AFailedCommitIsKeptAtOnceAndCommittedOnceTheDatabaseTakesIt) {
    db.DropSendLogTable(kCno);  // every commit fails until it is back
    // With the third bound of 60 s the committer is still retrying when the table comes back; in
    // the next test 200 ms makes it give up first.
    CResultCommitter committer(database.ConnString(), kCno, log, &journal,
                               CommitPatience{20ms, 100ms, 60s});
    std::future<bool> committed = committer.Submit(Delivered(queueNo, "a@example.com"));
    // The result is on disk while every commit still fails, before the future is resolved.
    ASSERT_TRUE(WaitForJournal());
    std::vector<SendAttemptResult> kept;
    ASSERT_EQ(journal.Load(kept), 0);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].queueNo, queueNo);

    db.CreateSendLogTable(kCno);
    // Once the table exists again the future turns true, the journal file is gone, one log row is
    // written and the queue row is removed.
    EXPECT_TRUE(committed.get());
    EXPECT_FALSE(std::filesystem::exists(journal.Path()));
    EXPECT_EQ(database.Scalar("SELECT COUNT(*) FROM SendLog_3"), "1");
    EXPECT_EQ(database.Scalar("SELECT COUNT(*) FROM SendQueue"), "0");
}

TEST_F(ResultCommitterTest, ResultsNeverCommittedStayKeptWhenTheCommitterGivesUp) {
    db.DropSendLogTable(kCno);
    {
        CResultCommitter committer(database.ConnString(), kCno, log, &journal,
                                   CommitPatience{20ms, 50ms, 200ms});
        // The future is false once the committer gives up; leaving the block destroys the
        // committer.
        EXPECT_FALSE(committer.Submit(Delivered(queueNo, "a@example.com")).get());
    }
    std::vector<SendAttemptResult> kept;
    ASSERT_EQ(journal.Load(kept), 0);
    ASSERT_EQ(kept.size(), 1u);
    // Committed later (by the next sender): once, however often it is committed.
    db.CreateSendLogTable(kCno);
    // Default patience, as a sender started later would use.
    CResultCommitter later(database.ConnString(), kCno, log, &journal);
    EXPECT_TRUE(later.Submit(kept[0]).get());
    // A second commit of the same result also succeeds but adds no second log row.
    EXPECT_TRUE(later.Submit(kept[0]).get());
    EXPECT_EQ(database.Scalar("SELECT COUNT(*) FROM SendLog_3"), "1");
    EXPECT_EQ(database.Scalar("SELECT COUNT(*) FROM SendQueue"), "0");
}

}  // namespace
