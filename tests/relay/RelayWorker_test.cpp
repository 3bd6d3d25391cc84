#include "relay/RelayWorker.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <fstream>
#include <set>
#include <thread>

#include "db/DbAccess.h"
#include "campaign/CampaignId.h"
#include "relay/MailRelay.h"
#include "relay/MailRelayQueue.h"
#include "relay/MessageStore.h"
#include "relay/RelayTestFolder.h"
#include "relay/XdataFileList.h"
#include "support/TestDatabase.h"
#include "support/Threads.h"

namespace {

std::string Message(int n) {
    return "From: a@example.com\r\nTo: b@example.com\r\nDate: Thu, 3 Dec 2026 10:00:00 +0900\r\n"
           "Subject: number " +
           std::to_string(n) + "\r\n\r\nbody " + std::to_string(n);
}

std::string Utf16Field(const std::string& ascii) {
    std::string field(CXdataFileList::kAddressBytes, '\0');
    for (size_t i = 0; i < ascii.size() && i < 128; ++i) field[i * 2] = ascii[i];
    return field;
}

std::string Le32(uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((v >> (8 * i)) & 0xff);
    return s;
}

std::string XdataRecord(const std::string& from, const std::string& to,
                        const std::string& message) {
    uLongf bound = compressBound(message.size());
    std::string z(bound, '\0');
    compress(reinterpret_cast<Bytef*>(z.data()), &bound,
             reinterpret_cast<const Bytef*>(message.data()), message.size());
    z.resize(bound);
    return Utf16Field(from) + Utf16Field(to) + Le32(message.size()) + Le32(z.size()) + z;
}

class RelayWorkerTest : public ::testing::TestWithParam<TestDatabase::Engine> {
protected:
    void SetUp() override {
        KOVA_REQUIRE_ENGINE(GetParam());
        database = std::make_unique<TestDatabase>(GetParam());
        db = std::make_unique<CDbAccess>(database->ConnString());
    }

    std::unique_ptr<CMailRelay> Ready(int n, std::vector<std::string> rcpts = {"r@example.com"}) {
        auto relay = std::make_unique<CMailRelay>();
        std::string body = Message(n);
        EXPECT_EQ(relay->InitializeMessage(db.get(), "sess", "127.0.0.1", "s@example.com", rcpts,
                                           body.data(), body.size()),
                  CMailRelay::kReady);
        return relay;
    }
    int64_t RowCount() { return std::stoll(database->Scalar("SELECT COUNT(*) FROM SendQueue")); }

    // Every row's record inflates to exactly its message size.
    void CheckEveryRow() {
        DbResult r = database->Exec("SELECT sq_position, sq_length, sq_msgsize FROM SendQueue");
        std::string path = CMessageStore::StorePath(folder.Campaigns(), campaign::kNoCampaignId);
        for (const auto& row : r.rows) {
            std::string back, error;
            ASSERT_TRUE(CMessageStoreReader::ReadRecord(
                path, std::stoll(*row[0]), std::stoul(*row[1]), std::stoul(*row[2]), back, error))
                << error;
        }
    }

    RelayTestFolder folder;
    std::unique_ptr<TestDatabase> database;
    std::unique_ptr<CDbAccess> db;
    CMailRelayQueue queue;
    CXdataFileList xdata;
};

TEST_P(RelayWorkerTest, PushedMailIsStoredWithoutWaitingForTheCycle) {
    CRelayWorker::Options options;
    options.interval = std::chrono::hours(1);  // only a push can wake it
    CRelayWorker worker(database->ConnString(), folder.Campaigns(), options, &queue, &xdata);
    worker.Start();
    for (int i = 0; i < 20; ++i) queue.Push(Ready(i, {"a@x.com", "b@x.com"}));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (worker.GetRelayedCount() < 20 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(worker.GetRelayedCount(), 20u);
    worker.Stop();
    EXPECT_EQ(RowCount(), 40);
    EXPECT_EQ(queue.GetPendingCount(), 0u);
    EXPECT_EQ(queue.GetPendingBytes(), 0u);
    CheckEveryRow();
}

TEST_P(RelayWorkerTest, StopDrainsEverythingPushedBeforeIt) {
    CRelayWorker::Options options;
    options.interval = std::chrono::hours(1);
    options.batchCount = 7;  // several batches
    CRelayWorker worker(database->ConnString(), folder.Campaigns(), options, &queue, &xdata);
    worker.Start();
    for (int i = 0; i < 300; ++i) queue.Push(Ready(i));
    worker.Stop();
    EXPECT_EQ(queue.GetPendingCount(), 0u);
    EXPECT_EQ(RowCount(), 300);
    CheckEveryRow();
    // Pushed after the worker ended: drained by whoever stops next, nothing is lost.
    queue.Push(Ready(301));
    CRelayWorker late(database->ConnString(), folder.Campaigns(), options, &queue, &xdata);
    late.Start();
    late.Stop();
    EXPECT_EQ(RowCount(), 301);
}

TEST_P(RelayWorkerTest, ServerStopEventEndsTheWorker) {
    platform::CManualResetEvent stop;
    CRelayWorker::Options options;
    options.interval = std::chrono::milliseconds(50);
    CRelayWorker worker(database->ConnString(), folder.Campaigns(), options, &queue, &xdata);
    worker.Start(&stop);
    queue.Push(Ready(1));
    stop.Set();
    worker.Stop();
    EXPECT_EQ(RowCount(), 1);
}

// The server's stop event alone ends the worker while it sleeps towards a cycle an hour
// away: neither Stop nor a push wakes it here.
TEST_P(RelayWorkerTest, ServerStopEventAloneEndsTheSleepingWorker) {
    platform::CManualResetEvent stop;
    CRelayWorker::Options options;
    options.interval = std::chrono::hours(1);
    CRelayWorker worker(database->ConnString(), folder.Campaigns(), options, &queue, &xdata);
    std::set<int> before = testsupport::ThreadIds();
    worker.Start(&stop);
    std::set<int> started;
    for (int id : testsupport::ThreadIds())
        if (before.count(id) == 0) started.insert(id);
    ASSERT_EQ(started.size(), 1u) << "the worker's thread is not the only new one";
    int workerThread = *started.begin();

    queue.Push(Ready(1));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (worker.GetRelayedCount() < 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(worker.GetRelayedCount(), 1u);
    EXPECT_TRUE(testsupport::ThreadIds().count(workerThread)) << "ended without a stop";

    stop.Set();
    EXPECT_TRUE(testsupport::WaitUntilThreadEnded(workerThread))
        << "the worker is still running 30 s after the server's stop event";
    worker.Stop();
    EXPECT_EQ(RowCount(), 1);
}

TEST_P(RelayWorkerTest, BatchWithAFailingRowKeepsTheOthersAndTellsEachItsOutcome) {
    if (GetParam() == TestDatabase::Engine::SQLite)
        database->Exec(
            "CREATE TRIGGER refuse BEFORE INSERT ON SendQueue WHEN NEW.sq_toaddr = 'bad@x.com' "
            "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    else {
        database->Exec(
            "CREATE FUNCTION refuse() RETURNS trigger AS $$ BEGIN IF NEW.sq_toaddr = 'bad@x.com' "
            "THEN "
            "RAISE EXCEPTION 'refused'; END IF; RETURN NEW; END $$ LANGUAGE plpgsql");
        database->Exec(
            "CREATE TRIGGER refuse BEFORE INSERT ON SendQueue FOR EACH ROW EXECUTE FUNCTION "
            "refuse()");
    }
    CRelayWorker worker(database->ConnString(), folder.Campaigns(), CRelayWorker::Options(), &queue,
                        &xdata);
    std::vector<int> outcomes(3, -1);
    auto withOutcome = [&](std::unique_ptr<CMailRelay> message, int i) {
        message->SetCompletion([&outcomes, i](bool stored) { outcomes[i] = stored ? 1 : 0; });
        return message;
    };
    queue.Push(withOutcome(Ready(1, {"a@x.com"}), 0));
    queue.Push(withOutcome(Ready(2, {"b@x.com", "bad@x.com", "c@x.com"}), 1));
    queue.Push(withOutcome(Ready(3, {"d@x.com"}), 2));
    CDbAccess own(database->ConnString());
    EXPECT_EQ(worker.Drain(own), 3u);
    // The failing message leaves no row at all (its client is told to send it again); the
    // other messages keep all theirs.
    EXPECT_EQ(outcomes, (std::vector<int>{1, 0, 1}));
    DbResult r = database->Exec("SELECT sq_toaddr FROM SendQueue ORDER BY sq_toaddr");
    std::vector<std::string> to;
    for (const auto& row : r.rows) to.push_back(*row[0]);
    EXPECT_EQ(to, (std::vector<std::string>{"a@x.com", "d@x.com"}));
    std::string activity = folder.Activity();
    size_t at = activity.find("3,19,sess,Failed adding into the queue.");
    ASSERT_NE(at, std::string::npos) << activity << folder.SysErr();
    EXPECT_EQ(activity.find("Failed adding", at + 20), std::string::npos);
    EXPECT_NE(activity.find("Added into the queue(d@x.com)"), std::string::npos);
    EXPECT_EQ(activity.find("Added into the queue(b@x.com)"), std::string::npos);
    EXPECT_EQ(activity.find("Added into the queue(c@x.com)"), std::string::npos);
}

TEST_P(RelayWorkerTest, XdataFilePass) {
    auto writeFile = [&](const std::string& name, const std::string& bytes) {
        std::string path = CAppConfig::GetInstance()->GetTempFolder() + "/" + name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    };
    platform::LocalTime now{2026, 12, 4, 3, 10, 0, 0, 0};
    CXdataFileList list([&] { return now; });

    std::string good1 = XdataRecord("s1@example.com", "<r1@example.com>", Message(1));
    std::string good2 = XdataRecord("s2@example.com", "r2@example.com", Message(2));
    std::string invalid = XdataRecord("s3@example.com", "no-domain", Message(3));
    std::string noHeader = XdataRecord("s4@example.com", "r4@example.com", "just text");
    std::string broken = good2;
    broken[broken.size() - 3] ^= 0x55;  // fails its checksum
    std::string cut = XdataRecord("s5@example.com", "r5@example.com", Message(5));
    std::string released = writeFile(
        "a.xdat", good1 + invalid + noHeader + broken + good2 + cut.substr(0, cut.size() - 10));
    std::string pending = writeFile("b.xdat", good1);
    std::string stale = writeFile("c.xdat", good1);

    list.Add("KEY-A", released);
    list.Add("key-b", pending);
    list.Add("KEY-C", stale);
    list.MarkComplete("key-a");

    // Cycle 1: the released file is unpacked: two messages, the invalid recipient logged.
    EXPECT_TRUE(list.ProcessOne(*db, queue));
    EXPECT_FALSE(std::filesystem::exists(released));
    ASSERT_EQ(queue.GetPendingCount(), 2u);
    auto first = queue.Take();
    EXPECT_EQ(first->GetSender(), "s1@example.com");
    EXPECT_EQ(first->GetRecipients(), std::vector<std::string>{"r1@example.com"});
    EXPECT_EQ(first->GetData(), Message(1));
    EXPECT_EQ(first->GetSessionId(), relay::kInternalSessionId);
    EXPECT_EQ(queue.Take()->GetRecipients(), std::vector<std::string>{"r2@example.com"});
    EXPECT_NE(folder.Activity().find("3,1,Invalid email address(no-domain)."), std::string::npos);

    // Unreleased files younger than 2 hours go to the back, untouched.
    EXPECT_FALSE(list.ProcessOne(*db, queue));
    EXPECT_FALSE(list.ProcessOne(*db, queue));
    EXPECT_EQ(list.Size(), 2u);
    EXPECT_TRUE(std::filesystem::exists(pending));

    // Released later: processed when it reaches the front.
    list.MarkComplete("KEY-B");
    EXPECT_TRUE(list.ProcessOne(*db, queue));
    EXPECT_EQ(queue.GetPendingCount(), 1u);

    // Two hours on, the unreleased one is deleted without being read.
    now.hour = 12;
    EXPECT_FALSE(list.ProcessOne(*db, queue));
    EXPECT_EQ(list.Size(), 0u);
    EXPECT_FALSE(std::filesystem::exists(stale));
    EXPECT_EQ(queue.GetPendingCount(), 1u);
}

TEST_P(RelayWorkerTest, DestroyingTheListDeletesItsFiles) {
    std::string path = CAppConfig::GetInstance()->GetTempFolder() + "/d.xdat";
    std::ofstream(path) << "x";
    {
        CXdataFileList list;
        list.Add("k", path);
    }
    EXPECT_FALSE(std::filesystem::exists(path));
}

INSTANTIATE_TEST_SUITE_P(Engines, RelayWorkerTest,
                         ::testing::Values(TestDatabase::Engine::SQLite,
                                           TestDatabase::Engine::PostgreSQL),
                         [](const auto& info) {
                             return std::string(TestDatabase::EngineName(info.param));
                         });

}  // namespace
