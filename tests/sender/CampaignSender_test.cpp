// The campaign sender sees its mail through a transport only: driven here with one that
// records what it is handed and answers from a table, no SMTP anywhere.
#include "sender/CampaignSender.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "db/DbAccess.h"
#include "log/LogFile.h"
#include "log/ServiceLogs.h"
#include "platform/NamedSemaphore.h"
#include "relay/MessageStore.h"
#include "support/TestDatabase.h"
#include "support/TestSemaphore.h"

namespace {

constexpr const char* kCampaignId = "{3F2A9C1E-5B7D-4E8F-A1C3-9D5E7F1B3A2C}";
constexpr const char* kParentId = "{860D135E-4BB9-4FCB-97A4-53FDC420ED47}";

// What every transport of one campaign sender was handed, and how many were closed.
struct Handed {
    std::mutex lock;
    std::vector<OutgoingMessage> messages;
    int made = 0;
    int closed = 0;
};

class CRecordingTransport : public IDeliveryTransport {
public:
    CRecordingTransport(Handed& handed, const std::map<std::string, RecipientResult>& answers)
        : m_handed(handed), m_answers(answers) {}

    std::vector<RecipientResult> Deliver(const OutgoingMessage& message) override {
        std::lock_guard<std::mutex> lock(m_handed.lock);
        m_handed.messages.push_back(message);
        std::vector<RecipientResult> results;
        for (const std::string& to : message.recipients) results.push_back(m_answers.at(to));
        return results;
    }
    void Close() override {
        std::lock_guard<std::mutex> lock(m_handed.lock);
        ++m_handed.closed;
    }

private:
    Handed& m_handed;
    const std::map<std::string, RecipientResult>& m_answers;
};

TEST(CampaignSender, HandsEachDueRowToATransportAndCommitsWhatItAnswered) {
    TestDatabase database;
    const std::string programFolder = database.Folder();
    std::filesystem::create_directories(programFolder + "/LogFiles/SNDR");
    CDbAccess db(database.ConnString());
    db.Open();
    int cno = 0;
    db.CreateRelayCampaign(kCampaignId, kParentId, "transport seam", "", cno);

    // Two stored messages; the first goes to two recipients.
    const std::string texts[] = {"From: shop@example.com\r\nSubject: one\r\n\r\n.first\r\n",
                                 "From: shop@example.com\r\nSubject: two\r\n\r\nsecond\r\n"};
    const std::pair<int, std::string> rows[] = {
        {0, "ok@example.com"}, {0, "later@example.com"}, {1, "gone@example.com"}};
    CServiceLogs logs;  // closed: the store has nothing to report here
    CMessageStore store(logs, programFolder + "/Campaign", "CampaignSenderTest");
    CQueueLocator where[2];
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(store.WriteMessage(kCampaignId, texts[i].data(), texts[i].size(),
                                     where[i].position, where[i].length),
                  1);
    ASSERT_TRUE(store.Sync());
    store.CloseFiles();
    for (const auto& [message, to] : rows)
        db.SendQueueInsert(
            cno, "{00000000-0000-4000-8000-00000000000" + std::to_string(message) + "}",
            "shop@example.com", to, 0.0, 0, where[message].position,
            static_cast<int>(where[message].length), static_cast<int>(texts[message].size()));
    db.Close();

    const std::map<std::string, RecipientResult> answers = {
        {"ok@example.com", {RecipientResult::Outcome::Delivered, 250, "250 2.0.0 queued"}},
        {"later@example.com", {RecipientResult::Outcome::TryLater, 451, "451 4.3.0 busy"}},
        {"gone@example.com", {RecipientResult::Outcome::Failed, 550, "550 5.1.1 no such user"}}};
    Handed handed;
    testsupport::TestSemaphoreName stopName("KM4_SMTPS_STOP"), shareName("ShareSendLimit");
    SenderSettings settings;
    settings.connString = database.ConnString();
    settings.programFolder = programFolder;
    settings.connections = 2;
    settings.shareSendLimitName = shareName;
    CLogFile log("veduvudaz", "4.0", settings.LogFolder(), "%04d%02d%02d.log");
    CCampaignSender sender(settings, kCampaignId, log,
                           [&]() -> std::unique_ptr<IDeliveryTransport> {
                               std::lock_guard<std::mutex> lock(handed.lock);
                               ++handed.made;
                               return std::make_unique<CRecordingTransport>(handed, answers);
                           });
    platform::CNamedSemaphore stop;
    ASSERT_TRUE(stop.Create(stopName));
    EXPECT_EQ(sender.Run(stop), 0);

    // Every row once, as its stored message to its one recipient; every transport closed.
    std::set<std::pair<std::string, std::string>> seen;
    for (const OutgoingMessage& message : handed.messages) {
        EXPECT_EQ(message.from, "shop@example.com");
        ASSERT_EQ(message.recipients.size(), 1u);
        seen.emplace(message.recipients[0], message.content);
    }
    EXPECT_EQ(handed.messages.size(), 3u);
    EXPECT_EQ(seen,
              (std::set<std::pair<std::string, std::string>>{{"ok@example.com", texts[0]},
                                                             {"later@example.com", texts[0]},
                                                             {"gone@example.com", texts[1]}}));
    EXPECT_EQ(handed.made, 2);
    EXPECT_EQ(handed.closed, 2);

    // The answers decided the rows: two done with their replies logged, one kept for later.
    const std::string sendLog = "SendLog_" + std::to_string(cno);
    EXPECT_EQ(database.Scalar("SELECT COUNT(*) FROM " + sendLog), "2");
    EXPECT_EQ(database.Scalar("SELECT sl_result FROM " + sendLog + " WHERE sl_toaddr = $1",
                              {std::string("gone@example.com")}),
              "550");
    EXPECT_EQ(database.Scalar("SELECT sl_desc FROM " + sendLog + " WHERE sl_toaddr = $1",
                              {std::string("ok@example.com")}),
              "250 2.0.0 queued");
    EXPECT_EQ(database.Scalar("SELECT sq_toaddr FROM SendQueue"), "later@example.com");
    EXPECT_EQ(database.Scalar("SELECT sq_flag FROM SendQueue"), "1");
}

}  // namespace
