#include "relay/RelayWorker.h"

#include "db/DbAccess.h"
#include "metrics/ServiceMetrics.h"
#include "relay/MailRelay.h"
#include "relay/MailRelayQueue.h"
#include "relay/MessageStore.h"
#include "relay/QueueBatch.h"
#include "relay/RelayLogContexts.h"
#include "relay/RowCommitter.h"
#include "relay/XdataFileList.h"

namespace {
// How often the worker looks at the server's stop event while it waits for mail.
constexpr std::chrono::milliseconds kStopPoll{250};
}  // namespace

// Makes a drain's database object reachable by CancelDatabaseWork while it is in use.
class CRelayWorker::ActiveDb {
public:
    ActiveDb(CRelayWorker& worker, CDbAccess& db) : m_worker(worker) {
        std::lock_guard<std::mutex> lock(m_worker.m_activeDbLock);
        m_worker.m_activeDb = &db;
        if (m_worker.m_cancelDb) db.Cancel();
    }
    ~ActiveDb() {
        std::lock_guard<std::mutex> lock(m_worker.m_activeDbLock);
        m_worker.m_activeDb = nullptr;
    }
    ActiveDb(const ActiveDb&) = delete;
    ActiveDb& operator=(const ActiveDb&) = delete;

private:
    CRelayWorker& m_worker;
};

void CRelayWorker::CancelDatabaseWork() {
    std::lock_guard<std::mutex> lock(m_activeDbLock);
    m_cancelDb = true;
    if (m_activeDb) m_activeDb->Cancel();
    m_committer->Cancel();
}

CRelayWorker::CRelayWorker(CServiceLogs& logs, CDbTarget connectionString,
                           std::string campaignsFolder, CMailRelayQueue& queue,
                           CXdataFileList& xdataFiles, Options options)
    : m_logs(logs),
      m_connectionString(std::move(connectionString)),
      m_campaignsFolder(std::move(campaignsFolder)),
      m_options(options),
      m_queue(queue),
      m_xdataFiles(xdataFiles),
      m_committer(std::make_unique<CRowCommitter>(logs, m_connectionString)) {}

CRelayWorker::CRelayWorker(CServiceLogs& logs, CDbTarget connectionString,
                           std::string campaignsFolder, CMailRelayQueue& queue,
                           CXdataFileList& xdataFiles)
    : CRelayWorker(logs, std::move(connectionString), std::move(campaignsFolder), queue, xdataFiles,
                   Options()) {}

CRelayWorker::~CRelayWorker() { Stop(); }

void CRelayWorker::Start(platform::CManualResetEvent* stopEvent) {
    if (m_thread.joinable()) return;
    m_stopEvent = stopEvent;
    m_stop = false;
    m_thread = std::thread([this] { Run(); });
}

void CRelayWorker::Stop() {
    if (!m_thread.joinable()) return;
    Join();
    DrainRemaining();
}

void CRelayWorker::Join() {
    if (!m_thread.joinable()) return;
    m_stop = true;
    m_queue.Wake();
    m_thread.join();
}

void CRelayWorker::DrainRemaining() {
    // Whatever was pushed while the worker finished is relayed here.
    if (m_queue.GetPendingCount() == 0) return;
    CDbAccess db(m_connectionString);
    ActiveDb active(*this, db);
    Drain(db);
}

bool CRelayWorker::StopRequested() const {
    return m_stop.load() || (m_stopEvent && m_stopEvent->IsSet());
}

void CRelayWorker::Run() {
    CDbAccess db(m_connectionString);
    ActiveDb active(*this, db);
    auto nextCycle = std::chrono::steady_clock::now() + m_options.interval;
    for (;;) {
        if (StopRequested()) break;
        auto now = std::chrono::steady_clock::now();
        if (now >= nextCycle) {
            Drain(db);
            const bool more = RunPeriodicPasses(db);
            nextCycle = std::chrono::steady_clock::now();
            if (!more) nextCycle += m_options.interval;
            continue;
        }
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(nextCycle - now);
        if (m_stopEvent && wait > kStopPoll) wait = kStopPoll;
        // Mail is stored as soon as it is pending, not at the next cycle: a push wakes us.
        if (m_queue.WaitForPending(wait)) Drain(db);
        if (m_xdataFiles.TakeNewRelease()) RunXdataPass(db);
    }
    Drain(db);
}

bool CRelayWorker::RunPeriodicPasses(CDbAccess& db) {
    const bool more = RunDatabaseMailPass(db);
    RunXdataPass(db);
    if (m_securePdfPass) m_securePdfPass(db);
    return more;
}

bool CRelayWorker::RunDatabaseMailPass(CDbAccess& db) {
    if (!m_databaseMailPass) return false;
    // A batch of the submission table is bounded; while each batch empties the table of all
    // its rows the next one follows at once, so a big table empties at the speed of
    // composing and storing, not one batch per cycle. Mail of the sessions is stored between the
    // batches, and after the budget the other passes run before the next cycle goes on.
    const auto until = std::chrono::steady_clock::now() + m_options.databaseMailBudget;
    while (m_databaseMailPass(db)) {
        if (StopRequested()) return false;
        if (std::chrono::steady_clock::now() >= until) return true;
        if (m_queue.GetPendingCount() > 0) Drain(db);
    }
    return false;
}

void CRelayWorker::RunXdataPass(CDbAccess& db) {
    // Every released batch is queued in this cycle, file after file; mail of the sessions
    // that waits meanwhile is stored between the batches.
    auto between = [this, &db] {
        if (m_queue.GetPendingCount() > 0) Drain(db);
        return StopRequested();
    };
    while (!StopRequested() && m_xdataFiles.ProcessOne(db, m_campaignsFolder, m_options.syncStore,
                                                       between, m_options.storesRecreated)) {
    }
    CServiceMetrics::Instance().xdataFilesPending.Set(static_cast<int64_t>(m_xdataFiles.Size()));
}

size_t CRelayWorker::Drain(CDbAccess& db) {
    if (!m_options.overlapCommits) return DrainOneByOne(db);
    // While the committer commits the rows of one batch, the records of the next are
    // written and flushed. A batch's messages live until its commit has told them.
    CMessageStore store(m_logs, m_campaignsFolder, relaylog::kWriteMessage,
                        QueueReferencedEnd(m_connectionString), m_options.storesRecreated);
    std::vector<std::unique_ptr<CMailRelay>> committing;
    std::vector<std::unique_ptr<CMailRelay>> batch;
    size_t total = 0;
    auto finishCommitting = [&] {
        m_committer->WaitIdle();
        total += committing.size();
        m_relayed += committing.size();
        committing.clear();
    };
    for (;;) {
        batch.clear();
        m_queue.TakeBatch(batch, m_options.batchCount, m_options.batchBytes);
        if (batch.empty()) break;
        StoredBatch stored = StoreRecords(store, Pointers(batch), m_options.syncStore);
        finishCommitting();
        m_committer->Submit(std::move(stored));
        committing.swap(batch);
    }
    finishCommitting();
    return total;
}

size_t CRelayWorker::DrainOneByOne(CDbAccess& db) {
    CMessageStore store(m_logs, m_campaignsFolder, relaylog::kWriteMessage,
                        QueueReferencedEnd(m_connectionString), m_options.storesRecreated);
    std::vector<std::unique_ptr<CMailRelay>> batch;
    size_t total = 0;
    for (;;) {
        batch.clear();
        m_queue.TakeBatch(batch, m_options.batchCount, m_options.batchBytes);
        if (batch.empty()) break;
        StoreAndQueue(m_logs, db, store, Pointers(batch), m_options.syncStore);
        total += batch.size();
        m_relayed += batch.size();
    }
    return total;
}

std::vector<CMailRelay*> CRelayWorker::Pointers(
    const std::vector<std::unique_ptr<CMailRelay>>& batch) {
    std::vector<CMailRelay*> messages;
    messages.reserve(batch.size());
    for (auto& message : batch) messages.push_back(message.get());
    return messages;
}
