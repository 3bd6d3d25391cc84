#include "relay/QueueBatch.h"

#include <chrono>
#include <exception>
#include <thread>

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

// How long a message whose commit went unanswered waits for the database to say whether it
// committed: its client waits for that answer (a client waits minutes for a reply to its data).
constexpr auto kOutcomeBound = std::chrono::seconds(120);
constexpr auto kOutcomeRetryPause = std::chrono::milliseconds(500);

enum class CommitOutcome { Committed, RolledBack, Unknown };

// All rows of the given messages in one transaction, each message with its intake key.
// logs null: a database failure is not logged.
CommitOutcome CommitRows(CServiceLogs* logs, CDbAccess& db,
                         const std::vector<CMailRelay*>& messages,
                         const std::vector<CQueueLocator>& locators) {
    try {
        db.BeginBatch(kConnectTimeout, kCommandTimeout);
        for (size_t i = 0; i < messages.size(); ++i)
            messages[i]->InsertRowsOrThrow(db, locators[i]);
        db.CommitBatch();
        return CommitOutcome::Committed;
    } catch (const CDbError& error) {
        db.RollbackBatch();
        if (logs) logs->SysErr().LogComError(relaylog::kRelay, error);
    } catch (const std::exception&) {
        db.RollbackBatch();
    }
    return db.CommitOutcomeUnknown() ? CommitOutcome::Unknown : CommitOutcome::RolledBack;
}

// Whether the rows of the message with this key are committed; throws CDbError when the
// database cannot say.
bool IsQueued(CDbAccess& db, const std::string& key) {
    db.Open(kConnectTimeout, kCommandTimeout);
    try {
        const bool queued = db.QueueIntakeExists(key);
        db.Close();
        return queued;
    } catch (...) {
        db.Close();
        throw;
    }
}

// After a commit that went unanswered: asks the database, again and again while it cannot
// say (a restarting server), whether the message with this key was committed. False when it
// was not, or when the bound passed or the work was cancelled without an answer.
bool WasCommitted(CServiceLogs& logs, CDbAccess& db, const std::string& key) {
    const auto deadline = std::chrono::steady_clock::now() + kOutcomeBound;
    for (;;) {
        try {
            return IsQueued(db, key);
        } catch (const CDbError& error) {
            if (db.Cancelled() || std::chrono::steady_clock::now() >= deadline) {
                logs.SysErr().LogComError(relaylog::kRelay, error);
                logs.SysErr().WriteText(relaylog::kRelay,
                                        "The outcome of a commit is unknown; its messages are "
                                        "reported not stored.");
                return false;
            }
        }
        std::this_thread::sleep_for(kOutcomeRetryPause);
    }
}

// One message with all its rows or none, answered from what the database holds: a message
// already there (its earlier commit went through unanswered) is stored, never inserted again.
bool CommitOne(CServiceLogs& logs, CDbAccess& db, CMailRelay& message,
               const CQueueLocator& locator) {
    for (;;) {
        switch (CommitRows(&logs, db, {&message}, {locator})) {
            case CommitOutcome::Committed:
                return true;
            case CommitOutcome::RolledBack:
                // The key of a message queued before fails the insert: the message is there.
                try {
                    return IsQueued(db, message.IntakeKey());
                } catch (const CDbError&) {
                    return false;
                }
            case CommitOutcome::Unknown:
                if (WasCommitted(logs, db, message.IntakeKey())) return true;
                if (db.Cancelled()) return false;
                // Not committed: the database answers again, so the message is tried again.
                continue;
        }
    }
}

// After a failed transaction of rows that commit as a whole: true when they are there all the
// same (the commit went through unanswered, or the batch was queued before and its keys
// refused the second insert).
bool AlreadyCommitted(CServiceLogs& logs, CDbAccess& db, const StoredBatch& stored) {
    if (stored.messages.empty()) return false;
    const std::string& key = stored.messages.front()->IntakeKey();
    if (db.CommitOutcomeUnknown()) return WasCommitted(logs, db, key);
    try {
        return IsQueued(db, key);
    } catch (const CDbError&) {
        return false;
    }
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
    const CommitOutcome outcome = CommitRows(nullptr, db, stored.messages, stored.locators);
    // The batch commits as a whole: its first message tells whether all of it is there.
    if (outcome == CommitOutcome::Committed ||
        (outcome == CommitOutcome::Unknown &&
         WasCommitted(logs, db, stored.messages.front()->IntakeKey()))) {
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
        const bool ok =
            !db.Cancelled() && CommitOne(logs, db, *stored.messages[i], stored.locators[i]);
        Finish(*stored.messages[i], ok);
        count += ok ? 1 : 0;
    }
    return count;
}

bool CommitRowsTogether(CServiceLogs& logs, CDbAccess& db, const StoredBatch& stored,
                        const std::function<void(CDbAccess&)>& alsoInTransaction,
                        const char* logContext, uint32_t* failureCode) {
    if (failureCode) *failureCode = 0;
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
        if (!AlreadyCommitted(logs, db, stored)) {
            if (failureCode) *failureCode = error.Code();
            return false;
        }
    } catch (const std::exception&) {
        if (db.GetOpenCount() > 0) db.Close();
        db.RollbackBatch();
        if (!AlreadyCommitted(logs, db, stored)) return false;
    }
    for (CMailRelay* message : stored.messages) Finish(*message, true);
    return true;
}
