/*
 * Exercises the relay worker, the queue's batching and the XDATA file list against each database
 * engine. Messages made ready by Ready are pushed onto the fixture's queue; the worker, or Drain
 * called directly, turns them into SendQueue rows and records in the message store, which
 * CheckEveryRow reads back. XDATA files are assembled by XdataRecord as two UTF-16 address fields,
 * two little-endian sizes and a zlib stream. The file list queues a file only once its key is
 * released by MarkComplete, and otherwise drops it after two hours on a clock the test moves.
 * Restores from side files and resumption from XdataProgress rows are covered as well.
 */
#include "relay/RelayWorker.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <fstream>
#include <set>
#include <thread>

#include "campaign/CampaignId.h"
#include "db/DbAccess.h"
#include "metrics/ServiceMetrics.h"
#include "relay/MailRelay.h"
#include "relay/MailRelayQueue.h"
#include "relay/MessageStore.h"
#include "relay/RelayTestFolder.h"
#include "relay/XdataFileList.h"
#include "relay/XdataRecord.h"
#include "support/TestDatabase.h"
#include "support/Threads.h"

namespace {

// With a one-digit n every message has the same length, which the batch test relies on for
// messages 0 to 3.
std::string Message(int n) {
    return "From: a@example.com\r\nTo: b@example.com\r\nDate: Thu, 3 Dec 2026 10:00:00 +0900\r\n"
           "Subject: number " +
           std::to_string(n) + "\r\n\r\nbody " + std::to_string(n);
}

// Each ASCII character goes into the low byte of a little-endian UTF-16 unit, so "ab" gives
// 'a',0,'b',0 and then zeros to kAddressBytes; at most 128 characters are written.
std::string Utf16Field(const std::string& ascii) {
    std::string field(CXdataFileList::kAddressBytes, '\0');
    for (size_t i = 0; i < ascii.size() && i < 128; ++i) field[i * 2] = ascii[i];
    return field;
}

// Least significant byte first: 0x01020304 gives the bytes 04 03 02 01.
std::string Le32(uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((v >> (8 * i)) & 0xff);
    return s;
}

// Layout: sender field, recipient field, uncompressed size, compressed size, then the zlib stream
// itself.
std::string XdataRecord(const std::string& from, const std::string& to,
                        const std::string& message) {
    // compressBound gives the largest size compress can need; compress then sets bound to the
    // length it actually wrote, and resize trims to that.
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
        // The database and its connection are built only after the engine check, which is why they
        // are unique_ptr members and not members built in declaration order.
        KOVA_REQUIRE_ENGINE(GetParam());
        database = std::make_unique<TestDatabase>(GetParam());
        db = std::make_unique<CDbAccess>(database->ConnString());
    }

    // A failed InitializeMessage marks the test failed but still returns the relay.
    std::unique_ptr<CMailRelay> Ready(int n, std::vector<std::string> rcpts = {"r@example.com"}) {
        auto relay = std::make_unique<CMailRelay>(folder.logs);
        std::string body = Message(n);
        EXPECT_EQ(relay->InitializeMessage({queue.Campaigns(), db.get()}, "sess", "127.0.0.1",
                                           "s@example.com", rcpts, body.data(), body.size()),
                  CMailRelay::kReady);
        return relay;
    }
    int64_t RowCount() { return std::stoll(database->Scalar("SELECT COUNT(*) FROM SendQueue")); }

    // Every row's record inflates to exactly its message size.
    void CheckEveryRow() {
        // ASSERT_TRUE inside this helper returns only from CheckEveryRow, at the first row whose
        // record cannot be read back.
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
    CMailRelayQueue queue{folder.logs};
    CXdataFileList xdata{folder.logs, folder.settings, queue.Campaigns()};
};

TEST_P(RelayWorkerTest, PushedMailIsStoredWithoutWaitingForTheCycle) {
    CRelayWorker::Options options;
    options.interval = std::chrono::hours(1);  // only a push can wake it
    CRelayWorker worker(folder.logs, database->ConnString(), folder.Campaigns(), queue, xdata,
                        options);
    worker.Start();
    // 20 messages with two recipients each, expected below as 40 rows.
    for (int i = 0; i < 20; ++i) queue.Push(Ready(i, {"a@x.com", "b@x.com"}));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Polls every 5 ms for up to 30 s, since only the pushes can wake the worker.
    while (worker.GetRelayedCount() < 20 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(worker.GetRelayedCount(), 20u);
    worker.Stop();
    EXPECT_EQ(RowCount(), 40);
    // Both the pending count and the pending bytes return to zero once everything is taken.
    EXPECT_EQ(queue.GetPendingCount(), 0u);
    EXPECT_EQ(queue.GetPendingBytes(), 0u);
    CheckEveryRow();
}

// The worker takes from the queue at most its batch count of messages and, after the first
// message, no more than its batch bytes: at each limit and one past it.
TEST_P(RelayWorkerTest, ABatchTakesUpToItsCountAndItsBytes) {
    for (int i = 0; i < 4; ++i) queue.Push(Ready(i));
    ASSERT_EQ(queue.GetPendingBytes() % 4, 0u) << "the messages differ in length";
    // Bytes of one message, so the limits below fall exactly on message boundaries.
    const uint64_t one = queue.GetPendingBytes() / 4;
    const struct {
        const char* label;
        size_t maxCount;
        uint64_t maxBytes;
        size_t taken;
    } rows[] = {
        {"count of 3", 3, 100 * one, 3},
        {"bytes of exactly 3 messages", 100, 3 * one, 3},
        {"one byte short of 3 messages", 100, 3 * one - 1, 2},
        {"the first message, whatever its size", 100, 1, 1},
    };
    // Each case pushes its batch back, so every case starts from the same four messages; with
    // 3*one-1 bytes, two messages fit, and a third would reach 3*one, one byte over.
    for (const auto& row : rows) {
        std::vector<std::unique_ptr<CMailRelay>> batch;
        queue.TakeBatch(batch, row.maxCount, row.maxBytes);
        EXPECT_EQ(batch.size(), row.taken) << row.label;
        for (auto& message : batch) queue.Push(std::move(message));
        ASSERT_EQ(queue.GetPendingCount(), 4u);
    }
}

TEST_P(RelayWorkerTest, StopDrainsEverythingPushedBeforeIt) {
    CRelayWorker::Options options;
    options.interval = std::chrono::hours(1);
    options.batchCount = 7;  // several batches
    CRelayWorker worker(folder.logs, database->ConnString(), folder.Campaigns(), queue, xdata,
                        options);
    worker.Start();
    // 300 messages with at most 7 per batch, so Stop has many batches left to store.
    for (int i = 0; i < 300; ++i) queue.Push(Ready(i));
    // Stop returns only after all 300 are stored.
    worker.Stop();
    EXPECT_EQ(queue.GetPendingCount(), 0u);
    EXPECT_EQ(RowCount(), 300);
    CheckEveryRow();
    // Pushed after the worker ended: drained by whoever stops next, nothing is lost.
    queue.Push(Ready(301));
    // A worker started and stopped at once still stores the message left in the shared queue.
    CRelayWorker late(folder.logs, database->ConnString(), folder.Campaigns(), queue, xdata,
                      options);
    late.Start();
    late.Stop();
    EXPECT_EQ(RowCount(), 301);
}

TEST_P(RelayWorkerTest, ServerStopEventEndsTheWorker) {
    platform::CManualResetEvent stop;
    CRelayWorker::Options options;
    options.interval = std::chrono::milliseconds(50);
    CRelayWorker worker(folder.logs, database->ConnString(), folder.Campaigns(), queue, xdata,
                        options);
    // Started with the server's stop event, which is set right after the push; the count of 1
    // shows the pushed message is still stored.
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
    CRelayWorker worker(folder.logs, database->ConnString(), folder.Campaigns(), queue, xdata,
                        options);
    // The thread that appears between these two snapshots is taken to be the worker's.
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
    // The worker is still running after storing a message, which is why only the stop event can
    // end it below.
    EXPECT_TRUE(testsupport::ThreadIds().count(workerThread)) << "ended without a stop";

    stop.Set();
    EXPECT_TRUE(testsupport::WaitUntilThreadEnded(workerThread))
        << "the worker is still running 30 s after the server's stop event";
    // Stop after the thread has ended still returns, and the one row remains.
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
    // Never started: Drain runs the worker's work on the test thread, over a connection of the
    // test's own.
    CRelayWorker worker(folder.logs, database->ConnString(), folder.Campaigns(), queue, xdata,
                        CRelayWorker::Options());
    // -1 means not told; 1 stored, 0 not stored.
    std::vector<int> outcomes(3, -1);
    auto withOutcome = [&](std::unique_ptr<CMailRelay> message, int i) {
        message->SetCompletion([&outcomes, i](bool stored) { outcomes[i] = stored ? 1 : 0; });
        return message;
    };
    queue.Push(withOutcome(Ready(1, {"a@x.com"}), 0));
    queue.Push(withOutcome(Ready(2, {"b@x.com", "bad@x.com", "c@x.com"}), 1));
    queue.Push(withOutcome(Ready(3, {"d@x.com"}), 2));
    CDbAccess own(database->ConnString());
    // 3 counts the messages taken, the failed one included.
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
    // Searching past the first match shows the failure is logged once, not once per recipient.
    EXPECT_EQ(activity.find("Failed adding", at + 20), std::string::npos);
    EXPECT_NE(activity.find("Added into the queue(d@x.com)"), std::string::npos);
    EXPECT_EQ(activity.find("Added into the queue(b@x.com)"), std::string::npos);
    EXPECT_EQ(activity.find("Added into the queue(c@x.com)"), std::string::npos);
}

TEST_P(RelayWorkerTest, XdataFilePass) {
    auto writeFile = [&](const std::string& name, const std::string& bytes) {
        std::string path = folder.Temp() + "/" + name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    };
    platform::LocalTime now{2026, 12, 4, 3, 10, 0, 0, 0};
    // now is captured by reference, so changing its fields moves the list's clock.
    CXdataFileList list(folder.logs, folder.settings, queue.Campaigns(), [&] { return now; });
    CRefusalCounts refusals;
    list.CountRefusalsIn(&refusals);

    std::string good1 = XdataRecord("s1@example.com", "<r1@example.com>", Message(1));
    std::string good2 = XdataRecord("s2@example.com", "r2@example.com", Message(2));
    std::string invalid = XdataRecord("s3@example.com", "no-domain", Message(3));
    std::string noHeader = XdataRecord("s4@example.com", "r4@example.com", "just text");
    std::string broken = good2;
    // Flips a byte near the end of the compressed data.
    broken[broken.size() - 3] ^= 0x55;  // fails its checksum
    std::string cut = XdataRecord("s5@example.com", "r5@example.com", Message(5));
    // Of the six records only good1 and good2 are expected as rows; the truncated one is cut 10
    // bytes short of its end.
    std::string released = writeFile(
        "a.xdat", good1 + invalid + noHeader + broken + good2 + cut.substr(0, cut.size() - 10));
    std::string pending = writeFile("b.xdat", good1);
    std::string stale = writeFile("c.xdat", good1);

    list.Add("key-b", pending);
    list.Add("KEY-C", stale);
    list.Add("KEY-A", released);
    // The key was added as "KEY-A": release matches it in another letter case and returns 0.
    EXPECT_EQ(list.MarkComplete("key-a"), 0);

    // The released file is queued although unreleased ones come before it: two messages
    // stored with their rows, the invalid recipient logged, the file deleted.
    EXPECT_TRUE(list.ProcessOne(*db, folder.Campaigns()));
    EXPECT_FALSE(std::filesystem::exists(released));
    EXPECT_EQ(RowCount(), 2);
    CheckEveryRow();
    DbResult rows = database->Exec("SELECT sq_fromaddr, sq_toaddr FROM SendQueue ORDER BY sq_no");
    EXPECT_EQ(*rows.rows[0][0], "s1@example.com");
    EXPECT_EQ(*rows.rows[0][1], "r1@example.com");
    EXPECT_EQ(*rows.rows[1][1], "r2@example.com");
    EXPECT_NE(folder.Activity().find("3,1,Invalid email address(no-domain)."), std::string::npos);
    // The three refused records are counted for the metrics, each under its reason.
    uint64_t refused = 0;
    for (std::string_view reason : CRefusalCounts::kReasons) refused += refusals.Value(reason);
    EXPECT_EQ(refused, 3u);
    EXPECT_EQ(refusals.Value("invalid recipient address"), 1u);
    EXPECT_EQ(refusals.Value("other"), 0u);
    // No progress row is left once the file is done.
    EXPECT_EQ(database->Scalar("SELECT COUNT(*) FROM XdataProgress"), "0");

    // Unreleased files younger than 2 hours stay, untouched.
    EXPECT_FALSE(list.ProcessOne(*db, folder.Campaigns()));
    EXPECT_EQ(list.Size(), 2u);
    EXPECT_TRUE(std::filesystem::exists(pending));

    // Released in another letter case again; the pending file is queued, one more row.
    list.MarkComplete("KEY-B");
    EXPECT_TRUE(list.ProcessOne(*db, folder.Campaigns()));
    EXPECT_EQ(RowCount(), 3);

    // Two hours on, the unreleased one is deleted without being read.
    now.hour = 12;
    EXPECT_FALSE(list.ProcessOne(*db, folder.Campaigns()));
    EXPECT_EQ(list.Size(), 0u);
    EXPECT_FALSE(std::filesystem::exists(stale));
    EXPECT_EQ(RowCount(), 3);
}

TEST_P(RelayWorkerTest, RecordsWrittenByTheClientSideAreTheLayoutTheWorkerReads) {
    std::string record;
    const std::string message = Message(7);
    ASSERT_TRUE(xdata::AppendRecord(record, "s1@example.com", "<r1@example.com>", message.data(),
                                    message.size()));
    // The client-side writer yields byte for byte what XdataRecord builds.
    EXPECT_EQ(record, XdataRecord("s1@example.com", "<r1@example.com>", message));
    std::string tooLong;
    // A 129-character sender is one over the 128 a field holds: refused, and nothing is appended.
    EXPECT_FALSE(xdata::AppendRecord(tooLong, std::string(129, 'a'), "r@x.com", "x", 1));
    EXPECT_TRUE(tooLong.empty());
}

// Accepted uploads outlive the list: a new one (the next start) takes them back with their
// keys, releases and ages; an upload without its side file was never accepted and goes.
TEST_P(RelayWorkerTest, AcceptedUploadsAreTakenBackAtStart) {
    const std::string temp = folder.Temp();
    std::string wideKey, wideKeyLower;
    for (int i = 0; i < 20; ++i) {
        wideKey += "\xD0\x96\xEF\xBC\xA1";       // CYRILLIC CAPITAL ZHE, FULLWIDTH A
        wideKeyLower += "\xD0\xB6\xEF\xBD\x81";  // their small letters
    }
    platform::LocalTime now{2026, 12, 4, 3, 10, 0, 0, 0};
    const std::string released = temp + "/{00000000-0000-4000-8000-000000000001}.xdat";
    const std::string waiting = temp + "/{00000000-0000-4000-8000-000000000002}.xdat";
    // cutOff is written but never accepted, so it has no side file and Restore deletes it.
    const std::string cutOff = temp + "/{00000000-0000-4000-8000-000000000003}.xdat";
    for (const auto& path : {released, waiting, cutOff})
        std::ofstream(path, std::ios::binary)
            << XdataRecord("s@example.com", "r@example.com", Message(1));
    {
        CXdataFileList list(folder.logs, folder.settings, queue.Campaigns(), [&] { return now; });
        ASSERT_EQ(list.Accept("Key 1", released), 0);
        // 40 UTF-16 units (the most a key may have) of letters beyond ASCII: 100 bytes.
        ASSERT_EQ(list.Accept(wideKey, waiting), 0);
        ASSERT_EQ(list.MarkComplete("KEY 1"), 0);
    }
    EXPECT_TRUE(std::filesystem::exists(released));
    now.hour = 4;
    CXdataFileList list(folder.logs, folder.settings, queue.Campaigns(), [&] { return now; });
    // The two accepted uploads come back; released keeps its release.
    EXPECT_EQ(list.Restore(temp), 2u);
    EXPECT_FALSE(std::filesystem::exists(cutOff));
    EXPECT_EQ(list.ReleasedCount(), 1u);
    // A release after the restart finds its key, whole, and in another letter case.
    EXPECT_EQ(list.MarkComplete(wideKeyLower.substr(0, wideKeyLower.size() - 3)), 0);
    EXPECT_EQ(list.ReleasedCount(), 1u);
    EXPECT_EQ(list.MarkComplete(wideKeyLower), 0);
    EXPECT_EQ(list.ReleasedCount(), 2u);
    // Each ProcessOne queues one released file, one row each.
    EXPECT_TRUE(list.ProcessOne(*db, folder.Campaigns()));
    EXPECT_TRUE(list.ProcessOne(*db, folder.Campaigns()));
    EXPECT_EQ(RowCount(), 2);
    EXPECT_FALSE(std::filesystem::exists(CXdataFileList::SideFilePath(released)));

    // The 2-hour rule counts from the upload, not from the restart.
    const std::string old = temp + "/{00000000-0000-4000-8000-000000000004}.xdat";
    // Content that is never read: the file is dropped for its age before any read.
    std::ofstream(old, std::ios::binary) << "x";
    {
        CXdataFileList before(folder.logs, folder.settings, queue.Campaigns(), [&] { return now; });
        ASSERT_EQ(before.Accept("old", old), 0);
    }
    now.hour = 6;
    CXdataFileList after(folder.logs, folder.settings, queue.Campaigns(), [&] { return now; });
    EXPECT_EQ(after.Restore(temp), 1u);
    // Accepted at hour 4 and restored at hour 6, it is two hours old: dropped, not queued.
    EXPECT_FALSE(after.ProcessOne(*db, folder.Campaigns()));
    EXPECT_EQ(after.Size(), 0u);
    EXPECT_FALSE(std::filesystem::exists(old));
}

// An upload that is never released is dropped two hours after it came, not a second before.
TEST_P(RelayWorkerTest, AnUnreleasedUploadIsDroppedAtTwoHours) {
    platform::LocalTime now{2026, 12, 4, 3, 10, 0, 0, 0};
    CXdataFileList list(folder.logs, folder.settings, queue.Campaigns(), [&] { return now; });
    const std::string path = folder.Temp() + "/unreleased.xdat";
    std::ofstream(path, std::ios::binary)
        << XdataRecord("s@example.com", "r@example.com", Message(1));
    ASSERT_EQ(list.Accept("KEY", path), 0);
    const struct {
        int hour, minute, second;
        bool kept;
    } rows[] = {{11, 59, 59, true}, {12, 0, 0, false}};
    for (const auto& row : rows) {
        now.hour = row.hour;
        now.minute = row.minute;
        now.second = row.second;
        // Unreleased, so nothing is queued at either time.
        EXPECT_FALSE(list.ProcessOne(*db, folder.Campaigns()));
        EXPECT_EQ(list.Size(), row.kept ? 1u : 0u) << row.hour << ":" << row.minute;
        EXPECT_EQ(std::filesystem::exists(path), row.kept) << row.hour << ":" << row.minute;
    }
}

// How far a file is queued commits with its rows: a file taken up again (after a crash)
// goes on after the last committed record and queues nothing twice.
TEST_P(RelayWorkerTest, AFileTakenUpAgainQueuesOnlyWhatWasNotQueued) {
    const std::string path = folder.Temp() + "/{00000000-0000-4000-8000-000000000005}.xdat";
    std::string first = XdataRecord("s@example.com", "r1@example.com", Message(1));
    std::string rest;
    for (int i = 2; i <= 4200; ++i)  // more than one batch of 4,096
        rest += XdataRecord("s@example.com", "r" + std::to_string(i) + "@example.com", Message(i));
    std::ofstream(path, std::ios::binary) << first + rest;
    // The progress row names the file without its folder and points just past the first record, so
    // queuing starts at record 2.
    database->Exec(
        "INSERT INTO XdataProgress (xp_file, xp_offset) VALUES "
        "('{00000000-0000-4000-8000-000000000005}.xdat', " +
        std::to_string(first.size()) + ")");
    // Stopped after the first batch, as a stopping worker would be.
    int asked = 0;
    // The stop check is false on its first call and true afterwards, so one batch of 4,096 is
    // stored and QueueFile returns false.
    EXPECT_FALSE(xdata.QueueFile(path, *db, folder.Campaigns(), true, [&] { return ++asked > 1; }));
    EXPECT_EQ(RowCount(), 4096);
    EXPECT_TRUE(xdata.QueueFile(path, *db, folder.Campaigns(), true));
    // Records 2 to 4200 make 4,199 rows; the second call adds the remaining 103.
    EXPECT_EQ(RowCount(), 4199);
    EXPECT_EQ(database->Scalar("SELECT COUNT(*) FROM SendQueue WHERE sq_toaddr = 'r1@example.com'"),
              "0");
    // Every recipient is distinct, so no record was queued twice.
    EXPECT_EQ(database->Scalar("SELECT COUNT(DISTINCT sq_toaddr) FROM SendQueue"), "4199");
    // Done: taking it up once more queues nothing.
    EXPECT_TRUE(xdata.QueueFile(path, *db, folder.Campaigns(), true));
    EXPECT_EQ(RowCount(), 4199);
    CheckEveryRow();
}

// The uploader was told the file is taken: a record whose rows the database refuses for now
// keeps the file where it is, and once the rows are taken every record is queued once.
TEST_P(RelayWorkerTest, AFileWhoseRowsTheDatabaseRefusesWaitsAndIsQueuedWhole) {
    const bool sqlite = GetParam() == TestDatabase::Engine::SQLite;
    if (sqlite)
        database->Exec(
            "CREATE TRIGGER refuse BEFORE INSERT ON SendQueue WHEN NEW.sq_toaddr = "
            "'r2@example.com' "
            "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    else {
        database->Exec(
            "CREATE FUNCTION refuse() RETURNS trigger AS $$ BEGIN IF NEW.sq_toaddr = "
            "'r2@example.com' THEN RAISE EXCEPTION 'refused'; END IF; RETURN NEW; END $$ "
            "LANGUAGE plpgsql");
        database->Exec(
            "CREATE TRIGGER refuse BEFORE INSERT ON SendQueue FOR EACH ROW EXECUTE FUNCTION "
            "refuse()");
    }
    const std::string path = folder.Temp() + "/{00000000-0000-4000-8000-000000000006}.xdat";
    std::string records;
    for (int i = 1; i <= 3; ++i)
        records +=
            XdataRecord("s@example.com", "r" + std::to_string(i) + "@example.com", Message(i));
    std::ofstream(path, std::ios::binary) << records;
    // The record before the refused one is queued with the progress past it; the file stops at
    // the refused one, pass after pass.
    for (int pass = 0; pass < 2; ++pass) {
        // r1 is queued and r2 refused; QueueFile returns false, and the second pass adds nothing.
        EXPECT_FALSE(xdata.QueueFile(path, *db, folder.Campaigns(), true));
        EXPECT_EQ(database->Scalar("SELECT sq_toaddr FROM SendQueue"), "r1@example.com")
            << "pass " << pass;
        EXPECT_EQ(RowCount(), 1) << "pass " << pass;
    }
    // PostgreSQL's DROP TRIGGER needs the table name.
    database->Exec(sqlite ? "DROP TRIGGER refuse" : "DROP TRIGGER refuse ON SendQueue");
    EXPECT_TRUE(xdata.QueueFile(path, *db, folder.Campaigns(), true));
    // The pass goes on from r2, so r1 is not queued again and all three recipients appear once.
    EXPECT_EQ(database->Scalar("SELECT COUNT(DISTINCT sq_toaddr) FROM SendQueue"), "3");
    EXPECT_EQ(RowCount(), 3);
    CheckEveryRow();
}

INSTANTIATE_TEST_SUITE_P(Engines, RelayWorkerTest,
                         ::testing::Values(TestDatabase::Engine::SQLite,
                                           TestDatabase::Engine::PostgreSQL),
                         [](const auto& info) {
                             // Test names get the engine's name as their suffix.
                             return std::string(TestDatabase::EngineName(info.param));
                         });

}  // namespace
