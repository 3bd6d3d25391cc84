// The campaign sender sees its mail through a transport only: driven here with one that
// records what it is handed and answers from a table, no SMTP anywhere.
#include "sender/CampaignSender.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "db/DbAccess.h"
#include "db/SenderLease.h"
#include "log/LogFile.h"
#include "log/ServiceLogs.h"
#include "platform/NamedSemaphore.h"
#include "relay/MessageStore.h"
#include "sender/ReplyClassifier.h"
#include "sender/ResultJournal.h"
#include "support/TestDatabase.h"
#include "support/TestFiles.h"
#include "support/TestSemaphore.h"

namespace {

// The id of the relay campaign that every test creates and every sender is started for.
constexpr const char* kCampaignId = "{3F2A9C1E-5B7D-4E8F-A1C3-9D5E7F1B3A2C}";
constexpr const char* kParentId = "{860D135E-4BB9-4FCB-97A4-53FDC420ED47}";

// What every transport of one campaign sender was handed, and how many were closed.
struct Handed {
    std::mutex lock;
    std::vector<OutgoingMessage> messages;
    int made = 0;
    int closed = 0;
};

// Records each message it is handed and answers each recipient from the table. at() throws for a
// recipient missing from the table, so a test leaves out only recipients that must never reach a
// transport.
class CRecordingTransport : public IDeliveryTransport {
public:
    // onDeliver runs after each message is recorded (outside the lock).
    CRecordingTransport(Handed& handed, const std::map<std::string, RecipientResult>& answers,
                        std::function<void()> onDeliver = {})
        : m_handed(handed), m_answers(answers), m_onDeliver(std::move(onDeliver)) {}

    // Results are returned in the order of message.recipients, one for each.
    std::vector<RecipientResult> Deliver(const OutgoingMessage& message) override {
        std::vector<RecipientResult> results;
        {
            std::lock_guard<std::mutex> lock(m_handed.lock);
            m_handed.messages.push_back(message);
            for (const std::string& to : message.recipients) results.push_back(m_answers.at(to));
        }
        // Runs after the lock is released, so a callback that waits, as in the lease test, does
        // not hold up other transports or the factory.
        if (m_onDeliver) m_onDeliver();
        return results;
    }
    void Close() override {
        std::lock_guard<std::mutex> lock(m_handed.lock);
        ++m_handed.closed;
    }

private:
    Handed& m_handed;
    // Held by reference: the answer table must outlive every transport made from it.
    const std::map<std::string, RecipientResult>& m_answers;
    std::function<void()> m_onDeliver;
};

TEST(CampaignSender, HandsEachDueRowToATransportAndCommitsWhatItAnswered) {
    TestDatabase database;
    const std::string programFolder = database.Folder();
    // The sender's log folder is created before the sender starts writing its log.
    std::filesystem::create_directories(programFolder + "/LogFiles/SNDR");
    CDbAccess db(database.ConnString());
    db.Open();
    int cno = 0;
    // cno receives the number of the new campaign, used for the queue rows and the SendLog_ table
    // name.
    db.CreateRelayCampaign(kCampaignId, kParentId, "transport seam", "", cno);

    // Two stored messages; the first goes to two recipients.
    const std::string texts[] = {"From: shop@example.com\r\nSubject: one\r\n\r\n.first\r\n",
                                 "From: shop@example.com\r\nSubject: two\r\n\r\nsecond\r\n"};
    // Pairs of stored-message index and recipient; two rows share message 0.
    const std::pair<int, std::string> rows[] = {
        {0, "ok@example.com"}, {0, "later@example.com"}, {1, "gone@example.com"}};
    CServiceLogs logs;  // closed: the store has nothing to report here
    CMessageStore store(logs, programFolder + "/Campaign", "CampaignSenderTest");
    CQueueLocator where[2];
    // WriteMessage returns 1 here and fills the position and length that the queue rows carry.
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(store.WriteMessage(kCampaignId, texts[i].data(), texts[i].size(),
                                     where[i].position, where[i].length),
                  1);
    // The store is synced and closed, so the sender reads the bytes from disk through its own
    // store.
    ASSERT_TRUE(store.Sync());
    store.CloseFiles();
    // Rows for the same message share its message id and locator. The id ends in the message's
    // index, 0 or 1.
    for (const auto& [message, to] : rows)
        db.SendQueueInsert(
            cno, "{00000000-0000-4000-8000-00000000000" + std::to_string(message) + "}",
            "shop@example.com", to, 0.0, 0, where[message].position,
            static_cast<int>(where[message].length), static_cast<int>(texts[message].size()));
    // The setup connection is closed; the sender opens its own from settings.connString.
    db.Close();

    // One recipient for each outcome: Delivered, TryLater and Failed.
    const std::map<std::string, RecipientResult> answers = {
        {"ok@example.com", {RecipientResult::Outcome::Delivered, 250, "250 2.0.0 queued", {}}},
        {"later@example.com", {RecipientResult::Outcome::TryLater, 451, "451 4.3.0 busy", {}}},
        {"gone@example.com",
         {RecipientResult::Outcome::Failed, 550, "550 5.1.1 no such user", {}}}};
    Handed handed;
    // Test-specific semaphore names, so the stop and send-limit semaphores do not meet those of
    // other runs.
    testsupport::TestSemaphoreName stopName("KM4_SMTPS_STOP"), shareName("ShareSendLimit");
    SenderSettings settings;
    settings.connString = database.ConnString();
    settings.programFolder = programFolder;
    // Two connections: the factory is expected to be called twice, and both transports closed.
    settings.connections = 2;
    settings.shareSendLimitName = shareName;
    CLogFile log("veduvudaz", "4.0", settings.LogFolder(), "%04d%02d%02d.log");
    auto classes = std::make_shared<CReplyClassifier>();
    std::string tableError;
    // Reply classes come from the packaged table. The sl_class and sq_class checks below depend on
    // its contents.
    ASSERT_TRUE(classes->AddFile(std::string(KOVA_SOURCE_DIR) + "/packaging/reply-classes.conf",
                                 tableError))
        << tableError;
    CCampaignSender sender(
        settings, kCampaignId, log,
        [&]() -> std::unique_ptr<IDeliveryTransport> {
            std::lock_guard<std::mutex> lock(handed.lock);
            ++handed.made;
            return std::make_unique<CRecordingTransport>(handed, answers);
        },
        classes);
    // kSenderDone: the queue was worked through without a stop, a lost lease or a held campaign.
    EXPECT_EQ(sender.Run(stopName), kSenderDone);

    // Every row once, as its stored message to its one recipient; every transport closed.
    std::set<std::pair<std::string, std::string>> seen;
    // Each message must come with the stored text unchanged, including the body line that starts
    // with a dot.
    for (const OutgoingMessage& message : handed.messages) {
        EXPECT_EQ(message.from, "shop@example.com");
        ASSERT_EQ(message.recipients.size(), 1u);
        seen.emplace(message.recipients[0], message.content);
    }
    // Three deliveries for two stored messages: one per row, never one per message.
    EXPECT_EQ(handed.messages.size(), 3u);
    EXPECT_EQ(seen,
              (std::set<std::pair<std::string, std::string>>{{"ok@example.com", texts[0]},
                                                             {"later@example.com", texts[0]},
                                                             {"gone@example.com", texts[1]}}));
    EXPECT_EQ(handed.made, 2);
    EXPECT_EQ(handed.closed, 2);

    // The answers decided the rows: two done with their replies logged, one kept for later.
    const std::string sendLog = "SendLog_" + std::to_string(cno);
    // Delivered and Failed rows move to the send log. The TryLater row stays in SendQueue with
    // sq_flag counting its one attempt.
    EXPECT_EQ(database.Scalar("SELECT COUNT(*) FROM " + sendLog), "2");
    EXPECT_EQ(database.Scalar("SELECT sl_result FROM " + sendLog + " WHERE sl_toaddr = $1",
                              {std::string("gone@example.com")}),
              "550");
    EXPECT_EQ(database.Scalar("SELECT sl_desc FROM " + sendLog + " WHERE sl_toaddr = $1",
                              {std::string("ok@example.com")}),
              "250 2.0.0 queued");
    EXPECT_EQ(database.Scalar("SELECT sq_toaddr FROM SendQueue"), "later@example.com");
    EXPECT_EQ(database.Scalar("SELECT sq_flag FROM SendQueue"), "1");
    // Each result with its class: in the send log, in the waiting row, in the log line.
    for (const auto& [to, replyClass] :
         {std::pair<std::string, std::string>{"ok@example.com", "delivered"},
          {"gone@example.com", "invalid-recipient"}})
        EXPECT_EQ(
            database.Scalar("SELECT sl_class FROM " + sendLog + " WHERE sl_toaddr = $1", {to}),
            replyClass);
    EXPECT_EQ(database.Scalar("SELECT sq_class FROM SendQueue"), "server-trouble");
    const std::string logText = testsupport::ReadFileText(log.CurrentPath());
    EXPECT_NE(logText.find("Failed <gone@example.com> (attempt 1) [invalid-recipient]: 550 5.1.1 "
                           "no such user"),
              std::string::npos)
        << logText;
    // Nothing is left claimed or leased, and the stop semaphore is gone with the sender.
    EXPECT_EQ(database.Scalar("SELECT COUNT(*) FROM SendQueue WHERE sq_claim IS NOT NULL"), "0");
    EXPECT_EQ(database.Scalar("SELECT COUNT(*) FROM SenderLease"), "0");
    platform::CNamedSemaphore left;
    // Open failing shows the sender removed the stop semaphore it created.
    EXPECT_FALSE(left.Open(stopName));
}

// A campaign with stored messages and queue rows, a sender for it over a recording
// transport, and the sender's log.
class SenderFixture : public ::testing::Test {
protected:
    // A single connection and a 3-second lease; the lease test relies on renewals coming often
    // enough to see a takeover quickly.
    void SetUp() override {
        std::filesystem::create_directories(database.Folder() + "/LogFiles/SNDR");
        db.Open();
        db.CreateRelayCampaign(kCampaignId, kParentId, "sender fixture", "", cno);
        settings.connString = database.ConnString();
        settings.programFolder = database.Folder();
        settings.connections = 1;
        settings.leaseSeconds = 3;
        settings.shareSendLimitName = shareName;
        log = std::make_unique<CLogFile>("veduvudaz", "4.0", settings.LogFolder(),
                                         "%04d%02d%02d.log");
    }
    void TearDown() override { db.Close(); }

    // Stores the message and queues a row for it to "to"; its locator.
    CQueueLocator StoreAndQueue(const std::string& text, const std::string& to) {
        // Each call opens its own store and syncs it before the row is queued. The size it records
        // is what the sender checks the stored record against.
        CServiceLogs logs;
        CMessageStore store(logs, settings.CampaignsFolder(), "CampaignSenderTest");
        CQueueLocator where;
        where.size = static_cast<uint32_t>(text.size());
        EXPECT_EQ(
            store.WriteMessage(kCampaignId, text.data(), text.size(), where.position, where.length),
            1);
        EXPECT_TRUE(store.Sync());
        Queue(where, to);
        return where;
    }
    void Queue(const CQueueLocator& where, const std::string& to) {
        db.SendQueueInsert(cno, NextMsgId(), "shop@example.com", to, 0.0, 0, where.position,
                           static_cast<int>(where.length), static_cast<int>(where.size));
    }
    // The counter is zero-padded to twelve digits: the third call gives
    // {00000000-0000-4000-8000-000000000003}.
    std::string NextMsgId() {
        char id[64];
        std::snprintf(id, sizeof(id), "{00000000-0000-4000-8000-%012d}", ++msgCount);
        return id;
    }
    // Every transport the sender makes records into the fixture's handed and answers from its
    // answers.
    CCampaignSender MakeSender(std::function<void()> onDeliver = {}) {
        return CCampaignSender(settings, kCampaignId, *log,
                               [this, onDeliver]() -> std::unique_ptr<IDeliveryTransport> {
                                   return std::make_unique<CRecordingTransport>(handed, answers,
                                                                                onDeliver);
                               });
    }
    // Joins every file in the log folder, so a line is found whichever dated file it went to.
    std::string SenderLog() const {
        std::string text;
        for (const auto& e : std::filesystem::directory_iterator(settings.LogFolder()))
            text += testsupport::ReadFileText(e.path().string());
        return text;
    }

    TestDatabase database;
    CDbAccess db{database.ConnString()};
    int cno = -1;
    int msgCount = 0;
    testsupport::TestSemaphoreName stopName{"KM4_SMTPS_STOP"}, shareName{"ShareSendLimit"};
    SenderSettings settings;
    std::unique_ptr<CLogFile> log;
    Handed handed;
    std::map<std::string, RecipientResult> answers;
};

TEST_F(SenderFixture, SecondSenderOfACampaignRefusesAndLeavesTheStopSignalAlone) {
    const std::string message = "Subject: one\r\n\r\nbody\r\n";
    StoreAndQueue(message, "ok@example.com");
    // A lease held by another host for 60 seconds, so the sender under test meets a live holder.
    const std::string holder = "other-host:4242:{9A8B7C6D-0000-4000-8000-000000000001}";
    ASSERT_TRUE(senderlease::Acquire(db, cno, holder, 60));
    // The holder's stop semaphore with a request in it that the holder has not taken yet.
    platform::CNamedSemaphore holderStop;
    // The holder's stop semaphore, with one stop request still waiting in it.
    ASSERT_TRUE(holderStop.CreateExclusive(stopName));
    ASSERT_TRUE(holderStop.Post());

    CCampaignSender second = MakeSender();
    EXPECT_EQ(second.Run(stopName), kSenderCampaignHeld);
    EXPECT_TRUE(handed.messages.empty());
    EXPECT_NE(second.OperatorText().find("is being sent by another sender (" + holder + ")"),
              std::string::npos)
        << second.OperatorText();
    EXPECT_NE(SenderLog().find("is being sent by another sender"), std::string::npos);
    // A zero wait still finds the request: the refusing sender neither took nor removed the
    // holder's signal.
    EXPECT_EQ(holderStop.WaitAndDrain(std::chrono::milliseconds(0)),
              platform::CNamedSemaphore::WaitResult::Signalled);
    EXPECT_EQ(database.Scalar("SELECT ls_owner FROM SenderLease"), holder);
    // The queued row is left unclaimed for the holder.
    EXPECT_EQ(database.Scalar("SELECT COUNT(*) FROM SendQueue WHERE sq_claim IS NULL"), "1");
    holderStop.RemoveIfCreated();
}

TEST_F(SenderFixture, StopSignalLeftByADeadSenderIsNotTakenForThisOne) {
    answers["ok@example.com"] = {RecipientResult::Outcome::Delivered, 250, "250 ok", {}};
    for (int i = 0; i < 3; ++i)
        StoreAndQueue("Subject: " + std::to_string(i) + "\r\n\r\nx\r\n", "ok@example.com");
    {
        platform::CNamedSemaphore stale;
        // Create, rather than CreateExclusive, leaves a posted semaphore behind when this object
        // ends, as a killed sender would.
        ASSERT_TRUE(stale.Create(stopName));
        ASSERT_TRUE(stale.Post());
    }  // left behind, as by a sender that was killed
    // The new sender must not treat the leftover post as a stop: all three messages go out and no
    // stop is logged.
    EXPECT_EQ(MakeSender().Run(stopName), kSenderDone);
    EXPECT_EQ(handed.messages.size(), 3u);
    EXPECT_EQ(SenderLog().find("Stop requested."), std::string::npos);
}

// Rows whose records are not in the store as the rows say are reported, never sent: the
// transport sees only the good message.
TEST_F(SenderFixture, RowsWhoseRecordFailsTheCheckAreReportedAsStoreLost) {
    answers["good@example.com"] = {RecipientResult::Outcome::Delivered, 250, "250 ok", {}};
    const std::string good = "Subject: good\r\n\r\nthe message\r\n";
    const CQueueLocator where = StoreAndQueue(good, "good@example.com");
    CQueueLocator wrongSize = where, beyond = where;
    // One byte more than the stored record holds.
    ++wrongSize.size;
    // A position far past the end of the store file.
    beyond.position += 1000000;
    Queue(wrongSize, "size@example.com");
    Queue(beyond, "beyond@example.com");

    EXPECT_EQ(MakeSender().Run(stopName), kSenderDone);
    ASSERT_EQ(handed.messages.size(), 1u);
    EXPECT_EQ(handed.messages[0].content, good);
    const std::string sendLog = "SendLog_" + std::to_string(cno);
    // The two bad rows leave the queue too, as send-log rows with result 0 whose text starts with
    // "store lost: ".
    EXPECT_EQ(database.Scalar("SELECT COUNT(*) FROM SendQueue"), "0");
    for (const std::string to : {"size@example.com", "beyond@example.com"}) {
        EXPECT_EQ(
            database.Scalar("SELECT sl_result FROM " + sendLog + " WHERE sl_toaddr = $1", {to}),
            "0");
        EXPECT_EQ(database.Scalar("SELECT sl_desc FROM " + sendLog + " WHERE sl_toaddr = $1", {to})
                      .rfind("store lost: ", 0),
                  0u)
            << to;
    }
    const std::string text = SenderLog();
    EXPECT_NE(text.find("Failed <size@example.com> (attempt 1) [other]: store lost: "),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("1 delivered, 0 failed, 0 to try again, 2 store lost."), std::string::npos)
        << text;
    // One event for the first bad row and one for the count at the end.
    EXPECT_EQ(database.Scalar("SELECT COUNT(*) FROM EventLog WHERE el_source = 'SNDR' AND "
                              "el_category = 'Store' AND el_desc LIKE 'store lost%'"),
              "2");  // the first row, and the count at the end
}

// The results an earlier sender could not commit are committed before any row is claimed:
// the message it had handed to the host is not sent again.
TEST_F(SenderFixture, ResultsKeptByAnEarlierSenderAreCommittedBeforeAnyRowIsSent) {
    answers["new@example.com"] = {RecipientResult::Outcome::Delivered, 250, "250 ok", {}};
    StoreAndQueue("Subject: sent\r\n\r\nx\r\n", "kept@example.com");
    StoreAndQueue("Subject: new\r\n\r\ny\r\n", "new@example.com");
    const std::string sentRow =
        database.Scalar("SELECT sq_no FROM SendQueue WHERE sq_toaddr = 'kept@example.com'");
    // Claimed by the sender that died, as its rows are.
    database.Exec("UPDATE SendQueue SET sq_claim = 'dead-host:1:{X}'");
    // A result for the row the dead sender had already handed to the host, kept in the campaign
    // folder's journal file.
    SendAttemptResult kept;
    kept.queueNo = std::stoll(sentRow);
    kept.msgId = "{00000000-0000-4000-8000-000000000001}";
    kept.toAddr = "kept@example.com";
    kept.result = 250;
    kept.description = "250 taken before the crash";
    kept.time = 46000.5;
    CResultJournal journal(settings.CampaignsFolder() + "/" + kCampaignId + "/" +
                           CResultJournal::kFileName);
    // Keep returns 0 here when the result is written.
    ASSERT_EQ(journal.Keep({kept}), 0);

    EXPECT_EQ(MakeSender().Run(stopName), kSenderDone);
    ASSERT_EQ(handed.messages.size(), 1u);
    EXPECT_EQ(handed.messages[0].recipients, std::vector<std::string>{"new@example.com"});
    EXPECT_EQ(database.Scalar("SELECT sl_desc FROM SendLog_" + std::to_string(cno) +
                              " WHERE sl_toaddr = 'kept@example.com'"),
              "250 taken before the crash");
    EXPECT_EQ(database.Scalar("SELECT COUNT(*) FROM SendQueue"), "0");
    EXPECT_FALSE(std::filesystem::exists(journal.Path()));
    EXPECT_NE(SenderLog().find("an earlier sender kept were committed"), std::string::npos);
}

// A recipient that keeps asking to try later is tried "Sender Max Attempts" times: the attempt
// before the last is rescheduled, the last one gives up with a failure row.
TEST_F(SenderFixture, TheLastAllowedAttemptGivesUpAndTheOneBeforeIsRetried) {
    // sq_flag holds earlier attempts. With 3 allowed, a row at 1 makes attempt 2 and is requeued
    // with sq_flag 2. A row at 2 makes attempt 3, the last, and moves to the send log.
    settings.maxAttempts = 3;
    const struct {
        const char* to;
        int earlierAttempts;
        bool retried;
    } rows[] = {{"second-to-last@example.com", 1, true}, {"last@example.com", 2, false}};
    for (const auto& row : rows) {
        answers[row.to] = {RecipientResult::Outcome::TryLater, 451, "451 4.3.0 busy", {}};
        StoreAndQueue("Subject: attempts\r\n\r\nx\r\n", row.to);
        database.Exec("UPDATE SendQueue SET sq_flag = $1 WHERE sq_toaddr = $2",
                      {int64_t{row.earlierAttempts}, std::string(row.to)});
    }
    EXPECT_EQ(MakeSender().Run(stopName), kSenderDone);
    const std::string sendLog = "SendLog_" + std::to_string(cno);
    for (const auto& row : rows) {
        const std::string to = row.to;
        EXPECT_EQ(database.Scalar("SELECT COUNT(*) FROM SendQueue WHERE sq_toaddr = $1", {to}),
                  row.retried ? "1" : "0")
            << to;
        if (row.retried) {
            EXPECT_EQ(database.Scalar("SELECT sq_flag FROM SendQueue WHERE sq_toaddr = $1", {to}),
                      std::to_string(row.earlierAttempts + 1));
        } else {
            EXPECT_EQ(
                database.Scalar("SELECT sl_desc FROM " + sendLog + " WHERE sl_toaddr = $1", {to}),
                "gave up after 3 attempts: 451 4.3.0 busy");
        }
    }
}

// Another sender took the campaign over (as after this one stalled past its lease): this one
// begins no further message.
TEST_F(SenderFixture, SenderWhoseLeaseIsTakenOverStopsBeforeItsNextMessage) {
    answers["ok@example.com"] = {RecipientResult::Outcome::Delivered, 250, "250 ok", {}};
    for (int i = 0; i < 4; ++i)
        StoreAndQueue("Subject: " + std::to_string(i) + "\r\n\r\nx\r\n", "ok@example.com");
    const std::string thief = "other-host:1:{9A8B7C6D-0000-4000-8000-000000000002}";
    // After the first delivery, the lease's owner is changed. The callback then waits, up to 1000
    // × 20 ms, for the sender's renewal to log the takeover.
    CCampaignSender sender = MakeSender([&] {
        if (handed.messages.size() != 1) return;
        database.Exec("UPDATE SenderLease SET ls_owner = $1", {thief});
        // Until the renewal has found the lease gone (it renews every second here).
        for (int i = 0; i < 1000 && SenderLog().find("has taken the lease") == std::string::npos;
             ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    });
    // kSenderLeaseLost: the sender stopped before its second message. The three rows it never
    // began are released, and the new owner keeps the lease.
    EXPECT_EQ(sender.Run(stopName), kSenderLeaseLost);
    EXPECT_EQ(handed.messages.size(), 1u);
    EXPECT_EQ(database.Scalar("SELECT COUNT(*) FROM SendQueue"), "3");
    EXPECT_EQ(database.Scalar("SELECT COUNT(*) FROM SendQueue WHERE sq_claim IS NOT NULL"), "0");
    EXPECT_EQ(database.Scalar("SELECT ls_owner FROM SenderLease"), thief);
    EXPECT_NE(SenderLog().find("stopped: the campaign's lease was lost"), std::string::npos)
        << SenderLog();
}

}  // namespace
