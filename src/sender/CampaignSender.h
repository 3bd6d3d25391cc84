#pragma once
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "campaign/SenderExitStatus.h"
#include "db/SenderQueue.h"
#include "sender/DeliveryTransport.h"
#include "sender/OutgoingStep.h"
#include "sender/ResultCommitter.h"
#include "sender/SendPacer.h"
#include "sender/SenderSettings.h"

class CLogFile;
class CReplyClassifier;
class CResultCommitter;
class CResultJournal;
class CSenderLease;
namespace platform {
class CNamedSemaphore;
}

// Delivers one campaign's due queue rows through several transports, one per delivery thread
// (settings.connections), until no row is due or its stop semaphore is posted (then after
// the messages in flight). Only the holder of the campaign's lease sends, and only rows it
// has claimed; each row's record is checked against the row before it is sent.
class CCampaignSender {
public:
    // classes: the reply class tables; without them a result is "delivered", keeps the
    // class its transport gave, or is "other".
    CCampaignSender(SenderSettings settings, std::string campaignId, CLogFile& log,
                    DeliveryTransportFactory transports,
                    std::shared_ptr<const CReplyClassifier> classes = nullptr);
    ~CCampaignSender();

    // Campaign mode; a SenderExitStatus. stopName: the stop semaphore, made by this sender
    // once it holds the lease and removed when it ends.
    int Run(const std::string& stopName);
    // Test mode: the first queued message to the TestSendAddress global setting; the
    // queue stays as it is.
    int RunTestSend();
    // The line for the operator (standard error) when a run ended without sending because
    // of something outside this sender; empty otherwise.
    const std::string& OperatorText() const { return m_operatorText; }
    // What is done to every message just before it goes out, in this order.
    void SetOutgoingSteps(std::vector<std::unique_ptr<IOutgoingStep>> steps) {
        m_steps = std::move(steps);
    }
    // How long a failing commit of results is tried again (tests shorten it).
    void SetCommitPatience(CommitPatience patience) { m_commitPatience = patience; }

private:
    struct Totals {
        std::atomic<int> delivered{0}, failed{0}, retried{0}, storeLost{0};
    };
    bool Prepare(CDbAccess& db);
    bool ResolveCampaign(CDbAccess& db);
    void LoadRates(CDbAccess& db);
    int Refuse(int status, const std::string& text);
    int TakeLease();
    int Send(platform::CNamedSemaphore& stop);
    bool CommitKeptResults();
    void FeedLoop(CDbAccess& db, platform::CNamedSemaphore& stop);
    void ConnectionLoop();
    bool TakeRow(DueQueueRow& row);
    SendAttemptResult Process(IDeliveryTransport& transport, const DueQueueRow& row,
                              std::unique_ptr<CDbAccess>& shareDb);
    RecipientResult Attempt(IDeliveryTransport& transport, const DueQueueRow& row,
                            const std::string& to, std::string content,
                            std::unique_ptr<CDbAccess>& shareDb);
    bool WaitForShareLimit(const std::string& to, std::unique_ptr<CDbAccess>& shareDb);
    SendAttemptResult ResultOf(const DueQueueRow& row, const RecipientResult& report);
    SendAttemptResult StoreLost(const DueQueueRow& row, const std::string& reason);
    void WriteEvent(const std::string& description);
    void LogResult(const DueQueueRow& row, const SendAttemptResult& result, bool storeLost,
                   const std::string& session = std::string());
    void ReleaseClaims(CDbAccess& db);
    void ShareCampaignRate(CDbAccess& db);
    bool Stopping() const { return m_stopping.load(); }

    SenderSettings m_settings;
    std::string m_campaignId;
    std::string m_storePath;
    CLogFile& m_log;
    DeliveryTransportFactory m_transports;
    std::shared_ptr<const CReplyClassifier> m_classes;
    std::vector<std::unique_ptr<IOutgoingStep>> m_steps;
    int m_cno = -1;
    int m_shareLimit = 0;
    double m_campaignRate = 0;  // messages per second of all the campaign's senders; 0: no limit
    std::chrono::steady_clock::time_point m_nextRateShare{};
    std::string m_operatorText;
    std::unique_ptr<CSenderLease> m_lease;
    std::unique_ptr<CSendPacer> m_pacer;
    CommitPatience m_commitPatience;
    std::unique_ptr<CResultJournal> m_journal;
    std::unique_ptr<CResultCommitter> m_committer;
    std::unique_ptr<platform::CNamedSemaphore> m_shareSemaphore;

    std::mutex m_lock;
    std::condition_variable m_wake;
    std::deque<DueQueueRow> m_work;
    int m_inFlight = 0;
    std::atomic<bool> m_stopping{false};
    std::atomic<bool> m_fatal{false};
    std::atomic<bool> m_leaseLost{false};
    Totals m_totals;

    // Event-table rows of the delivery threads, one at a time.
    std::mutex m_eventLock;
    std::unique_ptr<CDbAccess> m_eventDb;
};
