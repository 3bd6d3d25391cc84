#include "sender/CampaignSender.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "campaign/CampaignId.h"
#include "db/NodeRegistry.h"
#include "db/SenderLease.h"
#include "log/EventLog.h"
#include "log/LogFile.h"
#include "platform/LocalTime.h"
#include "platform/NamedSemaphore.h"
#include "relay/MessageStore.h"
#include "sender/ReplyClassifier.h"
#include "sender/ResultCommitter.h"
#include "sender/ResultJournal.h"
#include "sender/SenderLease.h"
#include "smtpclient/ReplyClass.h"

namespace {

// Activity-log source of the sender's lines, and their codes.
constexpr int kSource = 5;
enum LineCode { kStarted = 0, kDelivered = 1, kRetry = 2, kFailed = 3, kProblem = 4, kSummary = 9 };

// How long the feeder waits for a stop request when it has nothing to hand out, and how long a
// connection waits before it asks again for a domain's shared allowance.
constexpr auto kIdleWait = std::chrono::milliseconds(20);
constexpr auto kRateShareEvery = std::chrono::seconds(5);
constexpr auto kShareRetryWait = std::chrono::milliseconds(50);

// The sender's rows in the event table: its source, and the category of a lost record.
constexpr const char* kEventSourceSender = "SNDR";
constexpr const char* kEventCategoryStore = "Store";
// The send-log text of a row whose record is not in its store any more starts so.
constexpr const char* kStoreLost = "store lost";

double NowOle() { return platform::ToOleDate(platform::NowLocal()); }

std::string DomainOf(const std::string& address) {
    std::string domain = address.substr(address.rfind('@') + 1);
    for (char& c : domain) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return domain;
}

}  // namespace

CCampaignSender::CCampaignSender(SenderSettings settings, std::string campaignId, CLogFile& log,
                                 DeliveryTransportFactory transports,
                                 std::shared_ptr<const CReplyClassifier> classes)
    : m_settings(std::move(settings)),
      m_campaignId(std::move(campaignId)),
      m_log(log),
      m_transports(std::move(transports)),
      m_classes(classes ? std::move(classes) : std::make_shared<const CReplyClassifier>()) {}

CCampaignSender::~CCampaignSender() = default;

bool CCampaignSender::ResolveCampaign(CDbAccess& db) {
    int type = 0;
    db.GetCampaignNo(m_campaignId, m_cno, type);
    if (m_cno < 0) {
        m_log.WriteLine("%d,%d,No campaign %s.\r\n", kSource, kProblem, m_campaignId.c_str());
        return false;
    }
    // Campaigns made before the sender existed may have no send log yet.
    db.CreateSendLogTable(m_cno);
    return true;
}

void CCampaignSender::LoadRates(CDbAccess& db) {
    std::string value;
    double perSecond = 0;
    if (db.GetGlobalConfig("SendRate_" + std::to_string(m_cno), value))
        perSecond = std::atof(value.c_str());
    m_campaignRate = std::max(0.0, perSecond);
    m_pacer = std::make_unique<CSendPacer>(m_campaignRate);
    if (db.GetGlobalConfig("ShareSendLimit", value))
        m_shareLimit = std::max(0, std::atoi(value.c_str()));
}

int CCampaignSender::Refuse(int status, const std::string& text) {
    m_log.WriteLine("%d,%d,%s.\r\n", kSource, kProblem, text.c_str());
    m_operatorText = text;
    return status;
}

// The campaign, its rates and a database that knows leases; false when the run cannot go on
// (the reason is logged, and set for the operator).
bool CCampaignSender::Prepare(CDbAccess& db) {
    try {
        db.Open();
        bool ready = senderlease::SchemaReady(db) && noderegistry::SchemaReady(db);
        std::string zoneConflict;
        if (!ready)
            Refuse(kSenderFailed,
                   "the database has no sender leases yet: run kova-admin init-db to upgrade it");
        else if (!(zoneConflict = noderegistry::ZoneConflict(db, true)).empty())
            ready = false, Refuse(kSenderFailed, "not sending: " + zoneConflict);
        else if (!(ready = ResolveCampaign(db)))
            m_operatorText = "no campaign " + m_campaignId;
        else
            LoadRates(db);
        std::string error;
        for (auto& step : m_steps) {
            if (!ready) break;
            if (!step->Prepare(db, m_cno, error))
                ready = false, Refuse(kSenderFailed, "campaign " + m_campaignId + ": " + error);
        }
        db.Close();
        return ready;
    } catch (const CDbError& e) {
        m_log.LogComError("CCampaignSender::Run", e);
        db.Close();
        m_operatorText = "the database failed; see the sender's log";
        return false;
    }
}

// One sender per campaign: the lease is taken before anything else is touched, the stop
// semaphore included. kSenderDone when this sender holds it.
int CCampaignSender::TakeLease() {
    m_lease =
        std::make_unique<CSenderLease>(m_settings.Database(), m_cno, CSenderLease::NewOwnerName(),
                                       std::chrono::seconds(m_settings.leaseSeconds), m_log);
    std::string holder;
    try {
        // A lease that expired just between the two statements is asked for once more.
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (m_lease->Acquire(holder)) return kSenderDone;
            if (!holder.empty()) break;
        }
    } catch (const CDbError& e) {
        m_log.LogComError("CSenderLease::Acquire", e);
        m_operatorText = "the database failed; see the sender's log";
        return kSenderFailed;
    }
    return Refuse(kSenderCampaignHeld, "campaign " + m_campaignId +
                                           " is being sent by another sender (" +
                                           (holder.empty() ? std::string("unknown") : holder) +
                                           "); this one ends without sending");
}

int CCampaignSender::Run(const std::string& stopName) {
    m_storePath = CMessageStore::StorePath(m_settings.CampaignsFolder(), m_campaignId);
    CDbAccess db(m_settings.Database());
    if (!Prepare(db)) return kSenderFailed;
    if (int status = TakeLease(); status != kSenderDone) return status;
    m_lease->StartRenewing();
    // Only the lease holder gets here: a stop semaphore of this name was left by a sender
    // that ended without removing it, and a request posted to it was for that sender. This
    // sender's own is made exclusively, so no other process ever waits on it.
    platform::CNamedSemaphore::Unlink(stopName);
    platform::CNamedSemaphore stop;
    int status = kSenderFailed;
    if (stop.CreateExclusive(stopName, m_settings.programFolder)) {
        status = Send(stop);
        stop.RemoveIfCreated();
    } else {
        m_log.WriteSysError("CCampaignSender::Run::StopSemaphore", stop.LastError());
        m_operatorText = "cannot create the stop " +
                         platform::CNamedSemaphore::ErrorText(stopName, stop.LastError());
    }
    ReleaseClaims(db);
    m_lease->Release();
    return status;
}

void CCampaignSender::ReleaseClaims(CDbAccess& db) {
    try {
        db.Open();
        senderqueue::ReleaseClaims(db, m_cno, m_lease->Owner());
        db.Close();
    } catch (const CDbError& e) {
        // They go back when the lease has expired.
        m_log.LogComError("CCampaignSender::ReleaseClaims", e);
        db.Close();
    }
}

// Results an earlier sender could not commit are committed before any row is claimed: their
// messages were handed to the host already.
bool CCampaignSender::CommitKeptResults() {
    std::vector<SendAttemptResult> kept;
    if (int error = m_journal->Load(kept); error != 0) {
        m_log.WriteSysError("CCampaignSender::CommitKeptResults", error);
        return false;
    }
    if (kept.empty()) return true;
    std::vector<std::future<bool>> commits;
    for (const SendAttemptResult& result : kept) commits.push_back(m_committer->Submit(result));
    bool committed = true;
    for (std::future<bool>& commit : commits) committed = commit.get() && committed;
    if (!committed) return false;
    if (int error = m_journal->Forget(kept); error != 0)
        m_log.WriteSysError("CCampaignSender::CommitKeptResults", error);
    m_log.WriteLine(
        "%d,%d,The results of %zu messages that an earlier sender kept were "
        "committed.\r\n",
        kSource, kProblem, kept.size());
    return true;
}

int CCampaignSender::Send(platform::CNamedSemaphore& stop) {
    m_log.WriteLine("%d,%d,Sending campaign %s (%d) to %s over %d connections.\r\n", kSource,
                    kStarted, m_campaignId.c_str(), m_cno, m_settings.DeliveryText().c_str(),
                    m_settings.connections);
    if (m_shareLimit > 0) {
        m_shareSemaphore = std::make_unique<platform::CNamedSemaphore>();
        if (!m_shareSemaphore->Create(m_settings.shareSendLimitName, 1, m_settings.programFolder)) {
            m_log.WriteSysError("CCampaignSender::Run::ShareSendLimit",
                                m_shareSemaphore->LastError());
            m_log.WriteText("CCampaignSender::Run::ShareSendLimit",
                            platform::CNamedSemaphore::ErrorText(m_settings.shareSendLimitName,
                                                                 m_shareSemaphore->LastError())
                                .c_str());
            m_shareSemaphore.reset();
        }
    }
    m_journal = std::make_unique<CResultJournal>(
        campaign::StoreFolder(m_settings.CampaignsFolder(), m_campaignId) + "/" +
        CResultJournal::kFileName);
    m_committer = std::make_unique<CResultCommitter>(m_settings.Database(), m_cno, m_log,
                                                     m_journal.get(), m_commitPatience);
    if (!CommitKeptResults()) {
        m_committer->Stop();
        m_log.WriteLine(
            "%d,%d,Campaign %s: stopped before sending: the results an earlier "
            "sender kept in %s cannot be committed.\r\n",
            kSource, kSummary, m_campaignId.c_str(), m_journal->Path().c_str());
        m_operatorText = "the results kept in " + m_journal->Path() + " cannot be committed";
        return kSenderFailed;
    }
    std::vector<std::thread> connections;
    for (int i = 0; i < m_settings.connections; ++i)
        connections.emplace_back([this] { ConnectionLoop(); });
    CDbAccess db(m_settings.Database());
    FeedLoop(db, stop);
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_stopping = true;
    }
    m_wake.notify_all();
    for (std::thread& t : connections) t.join();
    m_committer->Stop();
    const int lost = m_totals.storeLost.load();
    if (lost > 1)
        WriteEvent(std::string(kStoreLost) + ": " + std::to_string(lost) + " rows of campaign " +
                   std::to_string(m_cno) + " were not sent; their records are not in the store");
    const std::string storeLost =
        lost > 0 ? ", " + std::to_string(lost) + " " + kStoreLost : std::string();
    const char* ending = m_fatal       ? "; stopped: the results cannot be committed"
                         : m_leaseLost ? "; stopped: the campaign's lease was lost"
                                       : "";
    m_log.WriteLine("%d,%d,Campaign %s: %d delivered, %d failed, %d to try again%s%s.\r\n", kSource,
                    kSummary, m_campaignId.c_str(), m_totals.delivered.load(),
                    m_totals.failed.load(), m_totals.retried.load(), storeLost.c_str(), ending);
    return m_fatal ? kSenderFailed : m_leaseLost ? kSenderLeaseLost : kSenderDone;
}

// Claims due rows and hands them to the connections, in order, until nothing is due that is
// not in flight and nothing is in flight any more; rows rescheduled meanwhile are claimed
// again once their time has come. Stops at once when the lease is gone.
void CCampaignSender::FeedLoop(CDbAccess& db, platform::CNamedSemaphore& stop) {
    const size_t lowWater =
        static_cast<size_t>(std::max(m_settings.batchRows / 2, m_settings.connections));
    for (;;) {
        if (m_fatal) return;
        if (m_leaseLost || !m_lease->Valid()) {
            m_leaseLost = true;
            m_log.WriteLine("%d,%d,Stopping: %s.\r\n", kSource, kProblem,
                            m_lease->LostReason().c_str());
            return;
        }
        bool needRows;
        bool idle;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            needRows = m_work.size() < lowWater;
            idle = m_work.empty() && m_inFlight == 0;
        }
        bool fed = false;
        if (needRows) {
            std::vector<DueQueueRow> rows;
            try {
                db.Open();
                rows = senderqueue::ClaimDue(db, m_cno, m_lease->Owner(), NowOle(),
                                             m_settings.batchRows);
                db.Close();
            } catch (const CDbError& e) {
                m_log.LogComError("CCampaignSender::FeedLoop", e);
                db.Close();
                m_fatal = true;
                m_wake.notify_all();
                return;
            }
            ShareCampaignRate(db);
            if (!rows.empty()) {
                std::lock_guard<std::mutex> lock(m_lock);
                for (DueQueueRow& row : rows) m_work.push_back(std::move(row));
                fed = true;
                m_wake.notify_all();
            } else if (idle) {
                return;  // nothing due that is not in flight, and nothing in flight
            }
        }
        if (stop.WaitAndDrain(fed ? std::chrono::milliseconds(0) : kIdleWait) ==
            platform::CNamedSemaphore::WaitResult::Signalled) {
            m_log.WriteLine("%d,%d,Stop requested.\r\n", kSource, kProblem);
            return;
        }
    }
}

// The campaign's rate holds for all its senders together: the senders of other nodes that
// deliver their own rows of it take equal shares. Counted again every few seconds, as
// senders come and go.
void CCampaignSender::ShareCampaignRate(CDbAccess& db) {
    if (m_campaignRate <= 0) return;
    const auto now = std::chrono::steady_clock::now();
    if (now < m_nextRateShare) return;
    m_nextRateShare = now + kRateShareEvery;
    try {
        db.Open();
        const int senders = std::max(1, senderlease::LiveSenders(db, m_cno));
        db.Close();
        m_pacer->SetRate(m_campaignRate / senders);
    } catch (const CDbError& e) {
        // The share of the last count stays.
        m_log.LogComError("CCampaignSender::ShareCampaignRate", e);
        db.Close();
    }
}

bool CCampaignSender::TakeRow(DueQueueRow& row) {
    std::unique_lock<std::mutex> lock(m_lock);
    m_wake.wait(lock, [this] { return Stopping() || m_fatal || m_leaseLost || !m_work.empty(); });
    if (Stopping() || m_fatal || m_leaseLost) return false;
    // No message is begun without the lease: another sender may have the campaign now.
    if (m_lease && !m_lease->Valid()) {
        m_leaseLost = true;
        m_wake.notify_all();
        return false;
    }
    row = std::move(m_work.front());
    m_work.pop_front();
    ++m_inFlight;
    return true;
}

void CCampaignSender::ConnectionLoop() {
    std::unique_ptr<IDeliveryTransport> transport = m_transports();
    std::unique_ptr<CDbAccess> shareDb;
    DueQueueRow row;
    while (TakeRow(row)) {
        SendAttemptResult result = Process(*transport, row, shareDb);
        // The next message waits until this result is committed: a crash can leave at most
        // the one message of this connection delivered without its send-log row.
        bool committed = m_committer->Submit(result).get();
        std::lock_guard<std::mutex> lock(m_lock);
        --m_inFlight;
        if (!committed) {
            m_fatal = true;
            m_wake.notify_all();
        }
    }
    transport->Close();
}

// The row's record is checked before anything is sent: a record that is not the row's own
// (its store lost and made again, another message at its place) is reported and never sent.
SendAttemptResult CCampaignSender::Process(IDeliveryTransport& transport, const DueQueueRow& row,
                                           std::unique_ptr<CDbAccess>& shareDb) {
    std::string content, error;
    switch (CMessageStoreReader::Read(m_storePath, row.position, row.length, row.msgSize, content,
                                      error)) {
        case CMessageStoreReader::Status::Lost: {
            SendAttemptResult result = StoreLost(row, error);
            LogResult(row, result, true);
            return result;
        }
        case CMessageStoreReader::Status::Unreadable: {
            SendAttemptResult result =
                ResultOf(row, RecipientResult{RecipientResult::Outcome::TryLater, 0,
                                              "the stored message cannot be read: " + error,
                                              replyclass::kOther});
            LogResult(row, result, false);
            return result;
        }
        case CMessageStoreReader::Status::Ok:
            break;
    }
    const RecipientResult report = Attempt(transport, row, row.toAddr, std::move(content), shareDb);
    SendAttemptResult result = ResultOf(row, report);
    LogResult(row, result, false, report.session);
    return result;
}

RecipientResult CCampaignSender::Attempt(IDeliveryTransport& transport, const DueQueueRow& row,
                                         const std::string& to, std::string content,
                                         std::unique_ptr<CDbAccess>& shareDb) {
    OutgoingMessage message{row.fromAddr, {to}, std::move(content)};
    std::string error;
    for (auto& step : m_steps)
        if (!step->Apply(row, message, error))
            return RecipientResult{RecipientResult::Outcome::TryLater, 0,
                                   "the message cannot be prepared: " + error, replyclass::kOther};
    std::this_thread::sleep_until(m_pacer->NextSlot());
    if (!WaitForShareLimit(to, shareDb))
        return RecipientResult{RecipientResult::Outcome::TryLater, 0,
                               "stopped while waiting for the shared send limit",
                               replyclass::kOther};
    std::vector<RecipientResult> results = transport.Deliver(message);
    if (results.size() != 1)
        return RecipientResult{RecipientResult::Outcome::TryLater, 0,
                               "the transport reported no result for the recipient",
                               replyclass::kOther};
    return std::move(results.front());
}

// Under the machine-wide semaphore, takes one message of the recipient domain's shared
// per-second allowance; waits while the allowance of this second is used up.
bool CCampaignSender::WaitForShareLimit(const std::string& to,
                                        std::unique_ptr<CDbAccess>& shareDb) {
    if (m_shareLimit <= 0 || !m_shareSemaphore) return true;
    if (!shareDb) shareDb = std::make_unique<CDbAccess>(m_settings.Database());
    const std::string domain = DomainOf(to);
    while (!Stopping()) {
        bool taken = true;  // a database that cannot count does not hold the mail back
        if (m_shareSemaphore->Wait(std::chrono::seconds(10)) ==
            platform::CNamedSemaphore::WaitResult::Signalled) {
            try {
                shareDb->Open();
                taken = senderqueue::ShareSendLimitTake(*shareDb, domain, m_shareLimit, NowOle());
                shareDb->Close();
            } catch (const CDbError& e) {
                m_log.LogComError("CCampaignSender::WaitForShareLimit", e);
                shareDb->Close();
            }
            m_shareSemaphore->Post();
        }
        if (taken) return true;
        std::this_thread::sleep_for(kShareRetryWait);
    }
    return false;
}

SendAttemptResult CCampaignSender::ResultOf(const DueQueueRow& row, const RecipientResult& report) {
    SendAttemptResult result;
    result.queueNo = row.no;
    result.msgId = row.msgId;
    result.toAddr = row.toAddr;
    result.result = report.code;
    result.description = report.text;
    result.replyClass = m_classes->Classify(report);
    result.time = NowOle();
    if (report.outcome == RecipientResult::Outcome::TryLater) {
        result.attempts = row.flag + 1;
        if (result.attempts < m_settings.maxAttempts) {
            result.kind = SendAttemptResult::Kind::Retry;
            // 1, 2, 4, ... times the first pause, up to the longest.
            int64_t seconds = m_settings.firstRetrySeconds;
            for (int i = 1; i < result.attempts && seconds < m_settings.maxRetrySeconds; ++i)
                seconds *= 2;
            seconds = std::min<int64_t>(seconds, m_settings.maxRetrySeconds);
            result.nextSchedule = result.time + static_cast<double>(seconds) / 86400.0;
            return result;
        }
        result.description =
            "gave up after " + std::to_string(result.attempts) + " attempts: " + report.text;
    }
    result.kind = SendAttemptResult::Kind::Done;
    return result;
}

// The row can never be delivered: it is removed with a failure row that says why.
SendAttemptResult CCampaignSender::StoreLost(const DueQueueRow& row, const std::string& reason) {
    SendAttemptResult result;
    result.kind = SendAttemptResult::Kind::Done;
    result.queueNo = row.no;
    result.msgId = row.msgId;
    result.toAddr = row.toAddr;
    result.result = 0;
    result.description = std::string(kStoreLost) + ": " + reason;
    result.replyClass = replyclass::kOther;
    result.time = NowOle();
    if (m_totals.storeLost++ == 0)
        WriteEvent(std::string(kStoreLost) + ": a row of campaign " + std::to_string(m_cno) +
                   " (message " + row.msgId + ") was not sent: " + reason);
    return result;
}

void CCampaignSender::WriteEvent(const std::string& description) {
    std::lock_guard<std::mutex> lock(m_eventLock);
    if (!m_eventDb) m_eventDb = std::make_unique<CDbAccess>(m_settings.Database());
    // On a closed object a failure is swallowed: the log line and the send-log row remain.
    WriteEventLog(*m_eventDb, kEventSourceSender, kEventCategoryStore, kEventTypeError, description,
                  m_campaignId);
}

void CCampaignSender::LogResult(const DueQueueRow& row, const SendAttemptResult& result,
                                bool storeLost, const std::string& session) {
    const bool delivered =
        result.kind == SendAttemptResult::Kind::Done && result.result >= 200 && result.result < 300;
    int code = result.kind == SendAttemptResult::Kind::Retry ? kRetry
               : delivered                                   ? kDelivered
                                                             : kFailed;
    if (!storeLost)
        (code == kRetry ? m_totals.retried : delivered ? m_totals.delivered : m_totals.failed)++;
    const char* what = code == kRetry ? "Try again later" : delivered ? "Delivered" : "Failed";
    // The session comes last, so that readers of the line's start still match it.
    m_log.WriteLine(
        "%d,%d,%s,%s <%s> (attempt %d) [%s]: %s%s%s%s\r\n", kSource, code, row.msgId.c_str(), what,
        row.toAddr.c_str(), row.flag + 1, result.replyClass.c_str(), result.description.c_str(),
        session.empty() ? "" : " (session ", session.c_str(), session.empty() ? "" : ")");
}

int CCampaignSender::RunTestSend() {
    m_storePath = CMessageStore::StorePath(m_settings.CampaignsFolder(), m_campaignId);
    CDbAccess db(m_settings.Database());
    DueQueueRow row;
    std::string testAddress;
    bool found = false;
    try {
        db.Open();
        int type = 0;
        db.GetCampaignNo(m_campaignId, m_cno, type);
        db.GetGlobalConfig("TestSendAddress", testAddress);
        found = m_cno >= 0 && senderqueue::SelectFirst(db, m_cno, row);
        std::string error;
        for (auto& step : m_steps) {
            if (found && !step->Prepare(db, m_cno, error)) {
                db.Close();
                return Refuse(kSenderFailed, "campaign " + m_campaignId + ": " + error);
            }
        }
        db.Close();
    } catch (const CDbError& e) {
        m_log.LogComError("CCampaignSender::RunTestSend", e);
        db.Close();
        return kSenderFailed;
    }
    if (testAddress.empty() || !found) {
        m_log.WriteLine("%d,%d,Test send of %s: %s.\r\n", kSource, kProblem, m_campaignId.c_str(),
                        testAddress.empty() ? "no TestSendAddress is set"
                                            : "the campaign has no queued message");
        return kSenderFailed;
    }
    std::string content, error;
    if (CMessageStoreReader::Read(m_storePath, row.position, row.length, row.msgSize, content,
                                  error) != CMessageStoreReader::Status::Ok) {
        m_log.WriteLine("%d,%d,%s,Test send to <%s>: the stored message cannot be sent: %s\r\n",
                        kSource, kFailed, row.msgId.c_str(), testAddress.c_str(), error.c_str());
        return kSenderFailed;
    }
    m_pacer = std::make_unique<CSendPacer>(0);
    std::unique_ptr<IDeliveryTransport> transport = m_transports();
    std::unique_ptr<CDbAccess> noShareDb;
    RecipientResult report = Attempt(*transport, row, testAddress, std::move(content), noShareDb);
    transport->Close();
    bool delivered = report.outcome == RecipientResult::Outcome::Delivered;
    m_log.WriteLine("%d,%d,%s,Test send to <%s> [%s]: %s\r\n", kSource,
                    delivered ? kDelivered : kFailed, row.msgId.c_str(), testAddress.c_str(),
                    m_classes->Classify(report).c_str(), report.text.c_str());
    return delivered ? kSenderDone : kSenderFailed;
}
