// The relay's submit seam on its own: a message handed over through the submitter is stored
// with its rows by a relay worker and its completion hears so, with a queue, an XDATA list,
// logs and settings of the test's own and nothing process-wide.
#include "relay/MessageSubmitter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "campaign/CampaignId.h"
#include "db/DbAccess.h"
#include "relay/MailRelayQueue.h"
#include "relay/MessageStore.h"
#include "relay/RelayTestFolder.h"
#include "relay/RelayWorker.h"
#include "relay/XdataFileList.h"
#include "support/TestDatabase.h"

namespace {

using namespace std::chrono_literals;

// Session id passed in the envelope and expected verbatim in the activity log line checked at the
// end of the first test.
constexpr const char* kSessionId = "{0B1C2D3E-4F50-4617-8829-3A4B5C6D7E8F}";

// What a completion was told, and the rows committed when it was told.
class Outcome {
public:
    // Keeps the connection string so that each count opens a connection of its own, apart from the
    // fixture's session database.
    explicit Outcome(std::string connString) : m_connString(std::move(connString)) {}

    // The callback captures this, so the Outcome must outlive every submission holding it; the
    // rows are counted before the lock is taken, so the database query never runs while m_lock is
    // held.
    CMessageSubmitter::Completion Completion() {
        return [this](bool stored) {
            // Counted on the thread that tells the outcome: the rows must be there already.
            const int rows = CountRows();
            std::lock_guard<std::mutex> lock(m_lock);
            // Each call overwrites the recorded result, while m_calls keeps counting, so a
            // completion told twice still shows up in Calls.
            m_stored = stored;
            m_rowsWhenTold = rows;
            ++m_calls;
            // Wakes Wait, whose predicate reads m_stored under the same mutex.
            m_changed.notify_all();
        };
    }
    // Returns as soon as any result is recorded, a stored false included; an empty optional means
    // nothing arrived within timeout.
    std::optional<bool> Wait(std::chrono::seconds timeout) {
        std::unique_lock<std::mutex> lock(m_lock);
        m_changed.wait_for(lock, timeout, [this] { return m_stored.has_value(); });
        return m_stored;
    }
    // Stays -1 until a completion runs; it is read without the lock, so the tests read it only
    // after Wait has returned.
    int RowsWhenTold() const { return m_rowsWhenTold; }
    int Calls() const { return m_calls; }

private:
    // Opens and closes a connection on each call, on whatever thread runs the completion.
    int CountRows() {
        CDbAccess db(m_connString);
        db.Open();
        const int rows = db.SendQueueGetCount(0);
        db.Close();
        return rows;
    }

    std::string m_connString;
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::optional<bool> m_stored;
    int m_rowsWhenTold = -1;
    int m_calls = 0;
};

// Members are built in declaration order: folder before queue and xdata, which take its logs and
// settings, and database before sessionDb, which takes its connection string.
class MessageSubmitterTest : public ::testing::Test {
protected:
    // Two recipients, so a stored message is expected to leave two SendQueue rows.
    CReceivedEnvelope Envelope() const { return {m_sessionId, m_peer, m_sender, m_recipients}; }

    const std::string m_sessionId = kSessionId;
    const std::string m_peer = "192.0.2.7";
    const std::string m_sender = "sender@example.com";
    const std::vector<std::string> m_recipients{"r1@example.com", "r2@example.com"};

    RelayTestFolder folder;
    TestDatabase database{TestDatabase::Engine::SQLite};
    CMailRelayQueue queue{folder.logs};
    CXdataFileList xdata{folder.logs, folder.settings, queue.Campaigns()};
    CDbAccess sessionDb{database.ConnString()};
};

TEST_F(MessageSubmitterTest, ACompletionHearsOfTheMessageStoredWithItsRows) {
    CRelayWorker::Options options;
    options.interval = std::chrono::hours(1);  // only the submit wakes the worker
    CRelayWorker worker(folder.logs, database.ConnString(), folder.Campaigns(), queue, xdata,
                        options);
    // Started before the submit, so the worker is already asleep when the submit wakes it.
    worker.Start();

    // The body ends in a dot-stuffed line with no final CRLF; the stored text expected below has
    // "..dot" as ".dot" followed by CRLF.
    const std::string body =
        "From: a@example.com\r\nTo: b@example.com\r\nSubject: seam\r\n\r\nfirst\r\n..dot";
    Outcome outcome(database.ConnString());
    // kReady only says the message passed the checks and was handed over; the completion runs
    // later, on the worker's thread.
    EXPECT_EQ(SubmitReceived(queue, folder.logs, {queue.Campaigns(), &sessionDb}, Envelope(),
                             body.data(), body.size(), outcome.Completion()),
              CMailRelay::kReady);
    // Waits up to 30 s; on failure the SysErr logs are printed.
    ASSERT_EQ(outcome.Wait(30s), std::optional<bool>(true)) << folder.SysErr();
    // 2 is one row per recipient, counted inside the completion, so both rows were committed
    // before it was told.
    EXPECT_EQ(outcome.RowsWhenTold(), 2);
    worker.Stop();
    // Checked after Stop, so a second call made while the worker drained would be counted.
    EXPECT_EQ(outcome.Calls(), 1);

    // One record for both rows, holding the message as received: unstuffed, a Date line added.
    DbResult rows = database.Exec(
        "SELECT sq_toaddr, sq_fromaddr, sq_position, sq_length, sq_msgsize FROM SendQueue "
        "ORDER BY sq_toaddr");
    ASSERT_EQ(rows.rows.size(), 2u);
    EXPECT_EQ(*rows.rows[0][0], "r1@example.com");
    EXPECT_EQ(*rows.rows[1][0], "r2@example.com");
    EXPECT_EQ(*rows.rows[0][1], "sender@example.com");
    // Both rows share one sq_position: a single stored record serves both recipients.
    EXPECT_EQ(*rows.rows[0][2], *rows.rows[1][2]);
    std::string message, error;
    // The body carries no campaign header, so its record is read from the store for kNoCampaignId.
    ASSERT_TRUE(CMessageStoreReader::ReadRecord(
        CMessageStore::StorePath(folder.Campaigns(), campaign::kNoCampaignId),
        std::stoll(*rows.rows[0][2]), std::stoul(*rows.rows[0][3]), std::stoul(*rows.rows[0][4]),
        message, error))
        << error;
    // rfind with position 0 matches only at the start, so the message must begin with the added
    // Date line.
    EXPECT_EQ(message.rfind("Date: ", 0), 0u) << message;
    // Cutting at "From: " drops the added Date line and compares the rest byte for byte.
    EXPECT_EQ(message.substr(message.find("From: ")),
              "From: a@example.com\r\nTo: b@example.com\r\nSubject: seam\r\n\r\nfirst\r\n.dot\r\n");
    // Activity holds every log file except those starting with "SysErr_".
    const std::string activity = folder.Activity();
    EXPECT_NE(
        activity.find(std::string("3,1,") + kSessionId + ",Added into the queue(r2@example.com)."),
        std::string::npos)
        << activity;
}

TEST_F(MessageSubmitterTest, AMessageTheChecksRefuseIsNotSubmitted) {
    Outcome outcome(database.ConnString());
    // A well-formed campaign header naming a campaign the queue does not know is refused as
    // kUnknownCampaign.
    const std::string unknownCampaign =
        "From: a@example.com\r\nTo: b@example.com\r\n"
        "X-KOVA-Campaign: {11111111-2222-4333-8444-555555555555}\r\n\r\nx";
    EXPECT_EQ(SubmitReceived(queue, folder.logs, {queue.Campaigns(), &sessionDb}, Envelope(),
                             unknownCampaign.data(), unknownCampaign.size(), outcome.Completion()),
              CMailRelay::kUnknownCampaign);
    // Text with no header lines at all is refused as kInvalidHeader.
    const std::string noHeader = "just text";
    EXPECT_EQ(SubmitReceived(queue, folder.logs, {queue.Campaigns(), &sessionDb}, Envelope(),
                             noHeader.data(), noHeader.size(), outcome.Completion()),
              CMailRelay::kInvalidHeader);
    // A ready message that nobody could be told about is not handed over either.
    const std::string ready = "From: a@example.com\r\nTo: b@example.com\r\n\r\nx";
    EXPECT_EQ(SubmitReceived(queue, folder.logs, {queue.Campaigns(), &sessionDb}, Envelope(),
                             ready.data(), ready.size(), {}),
              CMailRelay::kNotAvailable);
    // None of the three reached the queue, and no completion ran, not even for the refusals.
    EXPECT_EQ(queue.GetPendingCount(), 0u);
    EXPECT_EQ(outcome.Calls(), 0);
}

}  // namespace
