#pragma once
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "db/SenderQueue.h"
#include "sender/DeliveryTransport.h"
#include "sender/SendPacer.h"
#include "sender/SenderSettings.h"

class CLogFile;
class CResultCommitter;
namespace platform {
class CNamedSemaphore;
}

// Delivers one campaign's due queue rows through several transports, one per delivery thread
// (settings.connections), until no row is due or the stop semaphore is posted (then after the
// messages in flight).
class CCampaignSender {
public:
    CCampaignSender(SenderSettings settings, std::string campaignId, CLogFile& log,
                    DeliveryTransportFactory transports);
    ~CCampaignSender();

    // Campaign mode; the process's exit status.
    int Run(platform::CNamedSemaphore& stop);
    // Test mode: the first queued message to the TestSendAddress global setting; the
    // queue stays as it is.
    int RunTestSend();

private:
    struct Totals {
        std::atomic<int> delivered{0}, failed{0}, retried{0};
    };
    bool ResolveCampaign(CDbAccess& db);
    void LoadRates(CDbAccess& db);
    void FeedLoop(CDbAccess& db, platform::CNamedSemaphore& stop);
    void ConnectionLoop();
    bool TakeRow(DueQueueRow& row);
    RecipientResult Attempt(IDeliveryTransport& transport, const DueQueueRow& row,
                            const std::string& to, std::unique_ptr<CDbAccess>& shareDb);
    bool WaitForShareLimit(const std::string& to, std::unique_ptr<CDbAccess>& shareDb);
    SendAttemptResult ResultOf(const DueQueueRow& row, const RecipientResult& report);
    void LogResult(const DueQueueRow& row, const SendAttemptResult& result);
    bool Stopping() const { return m_stopping.load(); }

    SenderSettings m_settings;
    std::string m_campaignId;
    CLogFile& m_log;
    DeliveryTransportFactory m_transports;
    int m_cno = -1;
    int m_shareLimit = 0;
    std::unique_ptr<CSendPacer> m_pacer;
    std::unique_ptr<CResultCommitter> m_committer;
    std::unique_ptr<platform::CNamedSemaphore> m_shareSemaphore;

    std::mutex m_lock;
    std::condition_variable m_wake;
    std::deque<DueQueueRow> m_work;
    int m_inFlight = 0;
    std::atomic<bool> m_stopping{false};
    std::atomic<bool> m_fatal{false};
    Totals m_totals;
};
