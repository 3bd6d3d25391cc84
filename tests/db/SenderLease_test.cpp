#include "db/SenderLease.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "db/DbAccess.h"
#include "db/DbSchema.h"
#include "support/TestDatabase.h"

namespace {

using Engine = TestDatabase::Engine;

constexpr int kCno = 5;
constexpr int kSeconds = 60;
const std::string kFirst = "host-a:100:{0B1E5D6C-1111-4A5B-9C8D-7E6F5A4B3C2D}";
const std::string kSecond = "host-b:200:{0B1E5D6C-2222-4A5B-9C8D-7E6F5A4B3C2D}";

// The queue table as earlier versions made it, with a row in it.
void CreateQueueOfAnEarlierVersion(CDbAccess& access) {
    access.Connection().Execute(
        "CREATE TABLE SendQueue (sq_no INTEGER PRIMARY KEY, sq_cno INTEGER NOT NULL, "
        "sq_msgid TEXT NOT NULL, sq_fromaddr TEXT NOT NULL, sq_toaddr TEXT NOT NULL, "
        "sq_schedule TIMESTAMP NOT NULL, sq_flag INTEGER NOT NULL, sq_position BIGINT NOT NULL, "
        "sq_length INTEGER NOT NULL, sq_msgsize INTEGER NOT NULL, sq_time TIMESTAMP)",
        {}, false);
    access.Connection().Execute(
        "INSERT INTO SendQueue VALUES (1, 0, 'm', 'a@example.com', 'b@example.com', "
        "'2026-01-01 00:00:00', 0, 0, 10, 20, NULL)",
        {}, false);
}

class SenderLeaseTest : public ::testing::TestWithParam<Engine> {
protected:
    void SetUp() override {
        KOVA_REQUIRE_ENGINE(GetParam());
        database = std::make_unique<TestDatabase>(GetParam());
        db = std::make_unique<CDbAccess>(database->ConnString());
        db->Open();
    }
    void TearDown() override {
        db.reset();
        database.reset();
    }
    std::string Holder() { return senderlease::LiveHolder(*db, kCno).owner; }

    std::unique_ptr<TestDatabase> database;
    std::unique_ptr<CDbAccess> db;
};

TEST_P(SenderLeaseTest, OneOwnerAtATimeUntilItReleasesOrItsTimeIsOver) {
    EXPECT_EQ(Holder(), "");
    ASSERT_TRUE(senderlease::Acquire(*db, kCno, kFirst, kSeconds));
    EXPECT_EQ(Holder(), kFirst);
    senderlease::Holder holder = senderlease::LiveHolder(*db, kCno);
    EXPECT_GE(holder.secondsLeft, kSeconds - 5);
    EXPECT_LE(holder.secondsLeft, kSeconds);

    // Held and live: a second owner is refused and changes nothing.
    EXPECT_FALSE(senderlease::Acquire(*db, kCno, kSecond, kSeconds));
    EXPECT_FALSE(senderlease::Renew(*db, kCno, kSecond, kSeconds));
    senderlease::Release(*db, kCno, kSecond);
    EXPECT_EQ(Holder(), kFirst);
    // The holder may take it again and renew it; another campaign is another lease.
    EXPECT_TRUE(senderlease::Acquire(*db, kCno, kFirst, kSeconds));
    EXPECT_TRUE(senderlease::Renew(*db, kCno, kFirst, kSeconds));
    EXPECT_TRUE(senderlease::Acquire(*db, kCno + 1, kSecond, kSeconds));

    // Released: free for the next.
    senderlease::Release(*db, kCno, kFirst);
    EXPECT_EQ(Holder(), "");
    EXPECT_FALSE(senderlease::Renew(*db, kCno, kFirst, kSeconds));
    EXPECT_TRUE(senderlease::Acquire(*db, kCno, kSecond, kSeconds));
    EXPECT_EQ(Holder(), kSecond);
}

TEST_P(SenderLeaseTest, ALeaseWhoseTimeIsOverIsTakenOverAndItsOwnerCannotRenewIt) {
    // Renewed for a time already past, as a sender that stopped renewing leaves it.
    ASSERT_TRUE(senderlease::Acquire(*db, kCno, kFirst, kSeconds));
    ASSERT_TRUE(senderlease::Renew(*db, kCno, kFirst, -2));
    EXPECT_EQ(Holder(), "");
    EXPECT_TRUE(senderlease::Acquire(*db, kCno, kSecond, kSeconds));
    EXPECT_EQ(Holder(), kSecond);
    EXPECT_FALSE(senderlease::Renew(*db, kCno, kFirst, kSeconds));
    // The old owner's release leaves the new owner's lease alone.
    senderlease::Release(*db, kCno, kFirst);
    EXPECT_EQ(Holder(), kSecond);
}

TEST_P(SenderLeaseTest, OfSendersAskingAtOnceExactlyOneGetsTheLease) {
    constexpr int kSenders = 6;
    std::atomic<int> winners{0};
    std::vector<std::thread> senders;
    for (int i = 0; i < kSenders; ++i)
        senders.emplace_back([&, i] {
            CDbAccess own(database->ConnString());
            own.Open();
            if (senderlease::Acquire(own, kCno, "sender " + std::to_string(i), kSeconds)) ++winners;
            own.Close();
        });
    for (std::thread& t : senders) t.join();
    EXPECT_EQ(winners.load(), 1);
}

// Nodes sharing a database each deliver their own rows of a campaign: one lease per campaign
// and node, and the campaign's senders of all nodes count together.
TEST_P(SenderLeaseTest, EachNodeHoldsALeaseOfItsOwnAndAllOfThemCount) {
    auto a = database->OpenAsNode("a");
    auto b = database->OpenAsNode("b");
    EXPECT_TRUE(senderlease::Acquire(*a, kCno, kFirst, kSeconds));
    EXPECT_TRUE(senderlease::Acquire(*b, kCno, kSecond, kSeconds));
    EXPECT_FALSE(senderlease::Acquire(*a, kCno, "host-a:101:{other}", kSeconds));
    EXPECT_EQ(senderlease::LiveHolder(*a, kCno).owner, kFirst);
    EXPECT_EQ(senderlease::LiveHolder(*b, kCno).owner, kSecond);
    EXPECT_EQ(senderlease::LiveSenders(*a, kCno), 2);
    senderlease::Release(*b, kCno, kSecond);
    EXPECT_EQ(senderlease::LiveSenders(*a, kCno), 1);
    EXPECT_EQ(senderlease::LiveSenders(*a, kCno + 1), 0);
}

TEST_P(SenderLeaseTest, InitDbAddsLeasesAndClaimsToADatabaseOfAnEarlierVersion) {
    TestDatabase old(GetParam(), false);
    CDbAccess access(old.ConnString());
    access.Open();
    CreateQueueOfAnEarlierVersion(access);
    EXPECT_FALSE(senderlease::SchemaReady(access));
    CreateOrUpgradeSchema(access);
    EXPECT_TRUE(senderlease::SchemaReady(access));
    CreateOrUpgradeSchema(access);  // twice: nothing to add the second time
    EXPECT_EQ(old.Scalar("SELECT COUNT(*) FROM SendQueue WHERE sq_claim IS NULL"), "1");
    access.Close();
}

// Leases were once keyed by the campaign alone, and queue rows named no node: the upgrade
// keeps a live lease, and the rows go to the node that upgrades (the one machine there was).
TEST_P(SenderLeaseTest, InitDbKeysLeasesByNodeAndGivesOldRowsToTheUpgradingNode) {
    TestDatabase old(GetParam(), false);
    CDbTarget target(old.ConnString());
    target.node = "mx1";
    CDbAccess access(target);
    access.Open();
    access.Connection().Execute(
        "CREATE TABLE SenderLease (ls_cno INTEGER PRIMARY KEY, ls_owner TEXT NOT NULL, "
        "ls_expiry BIGINT NOT NULL, ls_since TIMESTAMP)",
        {}, false);
    access.Connection().Execute(
        "INSERT INTO SenderLease VALUES (3, 'old-sender', 99999999999, NULL)", {}, false);
    CreateQueueOfAnEarlierVersion(access);
    CreateOrUpgradeSchema(access);
    EXPECT_TRUE(senderlease::SchemaReady(access));
    EXPECT_EQ(old.Scalar("SELECT sq_node FROM SendQueue"), "mx1");
    EXPECT_EQ(old.Scalar("SELECT ls_owner || '/' || ls_node FROM SenderLease WHERE ls_cno = 3"),
              "old-sender/");
    EXPECT_TRUE(senderlease::Acquire(access, 3, "new-sender", kSeconds));
    access.Close();
}

INSTANTIATE_TEST_SUITE_P(Engines, SenderLeaseTest,
                         ::testing::Values(Engine::SQLite, Engine::PostgreSQL),
                         [](const auto& info) {
                             return std::string(TestDatabase::EngineName(info.param));
                         });

}  // namespace
