#include "relay/QueueBatch.h"

#include <exception>

#include "db/DbAccess.h"
#include "log/ServiceLogs.h"
#include "metrics/RelayStageTimes.h"
#include "metrics/ServiceMetrics.h"
#include "relay/MailRelay.h"
#include "relay/MessageStore.h"
#include "relay/RelayLogContexts.h"

namespace {

// Connection and command time-outs of the queue rows' transactions.
constexpr int kConnectTimeout = 60;
constexpr int kCommandTimeout = 300;

// All rows of the given messages in one transaction; false (rolled back) on any failure.
// logs null: a database failure is not logged.
bool CommitRows(CServiceLogs* logs, CDbAccess& db, const std::vector<CMailRelay*>& messages,
                const std::vector<CQueueLocator>& locators) {
    try {
        db.BeginBatch(kConnectTimeout, kCommandTimeout);
        for (size_t i = 0; i < messages.size(); ++i)
            messages[i]->InsertRowsOrThrow(db, locators[i]);
        db.CommitBatch();
        return true;
    } catch (const CDbError& error) {
        db.RollbackBatch();
        if (logs) logs->SysErr().LogComError(relaylog::kRelay, error);
    } catch (const std::exception&) {
        db.RollbackBatch();
    }
    return false;
}

void Finish(CMailRelay& message, bool stored) {
    if (stored) {
        CServiceMetrics& metrics = CServiceMetrics::Instance();
        metrics.messagesStored.Add();
        metrics.queueRowsInserted.Add(message.GetRecipients().size());
        message.LogAdded();
    } else {
        message.LogFailed();
    }
    message.Complete(stored);
}

}  // namespace

size_t StoreAndQueue(CServiceLogs& logs, CDbAccess& db, CMessageStore& store,
                     const std::vector<CMailRelay*>& batch, bool syncStore) {
    return QueueRows(logs, db, StoreRecords(store, batch, syncStore));
}

StoredBatch StoreRecords(CMessageStore& store, const std::vector<CMailRelay*>& batch,
                         bool syncStore) {
    StoredBatch stored = WriteRecords(store, batch);
    if (syncStore) SyncRecords(store, stored);
    return stored;
}

StoredBatch WriteRecords(CMessageStore& store, const std::vector<CMailRelay*>& batch) {
    using Clock = CRelayStageTimes::Clock;
    const auto started = Clock::now();
    StoredBatch stored;
    stored.writeStarted = started;
    stored.messages.reserve(batch.size());
    stored.locators.reserve(batch.size());
    for (CMailRelay* message : batch) {
        CQueueLocator locator;
        locator.size = message->GetDataLength();
        if (message->WriteMessage(store, locator.position, locator.length)) {
            stored.messages.push_back(message);
            stored.locators.push_back(locator);
        } else {
            Finish(*message, false);
        }
    }
    // Each message of the batch waits for the whole of each step.
    CServiceMetrics::Instance().relayStages.Add(CRelayStageTimes::kWrite, Clock::now() - started,
                                                batch.size());
    return stored;
}

bool SyncRecords(CMessageStore& store, StoredBatch& stored) {
    if (stored.messages.empty()) return true;
    using Clock = CRelayStageTimes::Clock;
    const auto started = Clock::now();
    // The records reach the disk before any row points at them; records that did not
    // stay unreferenced garbage in the store.
    if (!store.Sync()) {
        for (CMailRelay* message : stored.messages) Finish(*message, false);
        stored = StoredBatch();
        return false;
    }
    const auto flushed = Clock::now();
    CServiceMetrics::Instance().relayStages.Add(CRelayStageTimes::kFlush, flushed - started,
                                                stored.messages.size());
    CServiceMetrics::Instance().storeLatency.Observe(flushed - stored.writeStarted);
    return true;
}

size_t QueueRows(CServiceLogs& logs, CDbAccess& db, const StoredBatch& stored) {
    if (stored.messages.empty()) return 0;
    using Clock = CRelayStageTimes::Clock;
    const auto started = Clock::now();
    if (CommitRows(nullptr, db, stored.messages, stored.locators)) {
        CRelayStageTimes& times = CServiceMetrics::Instance().relayStages;
        const auto took = Clock::now() - started;
        times.Add(CRelayStageTimes::kCommit, took, stored.messages.size());
        CServiceMetrics::Instance().commitLatency.Observe(took);
        times.AddBatch(stored.messages.size());
        for (CMailRelay* message : stored.messages) Finish(*message, true);
        return stored.messages.size();
    }
    size_t count = 0;
    for (size_t i = 0; i < stored.messages.size(); ++i) {
        const bool ok = CommitRows(&logs, db, {stored.messages[i]}, {stored.locators[i]});
        Finish(*stored.messages[i], ok);
        count += ok ? 1 : 0;
    }
    return count;
}

bool CommitRowsTogether(CServiceLogs& logs, CDbAccess& db, const StoredBatch& stored,
                        const std::function<void(CDbAccess&)>& alsoInTransaction,
                        const char* logContext) {
    try {
        db.BeginBatch(kConnectTimeout, kCommandTimeout);
        for (size_t i = 0; i < stored.messages.size(); ++i)
            stored.messages[i]->InsertRowsOrThrow(db, stored.locators[i]);
        db.Open();
        alsoInTransaction(db);
        db.Close();
        db.CommitBatch();
    } catch (const CDbError& error) {
        if (db.GetOpenCount() > 0) db.Close();
        db.RollbackBatch();
        logs.SysErr().LogComError(logContext, error);
        return false;
    } catch (const std::exception&) {
        if (db.GetOpenCount() > 0) db.Close();
        db.RollbackBatch();
        return false;
    }
    for (CMailRelay* message : stored.messages) Finish(*message, true);
    return true;
}
