#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "relay/MessageStore.h"

class CDbAccess;
class CMailRelay;
class CServiceLogs;

// The one way into the queue, for every source of mail: the records of a batch of
// messages are appended to their campaigns' stores and flushed to disk, then all their
// queue rows are committed in one transaction, and each message is told its outcome
// (CMailRelay::Complete). When the batch's rows fail, the messages are committed again
// one by one, each with all its rows or none, so one bad message does not fail its
// neighbours. Nothing is reported stored unless its record is on disk and its rows are
// committed; a message that is not stored leaves no row behind.
// syncStore false skips the flush (benchmarks of the database side only). Database failures
// go to the system error log of logs. Returns how many messages were stored.
size_t StoreAndQueue(CServiceLogs& logs, CDbAccess& db, CMessageStore& store,
                     const std::vector<CMailRelay*>& batch, bool syncStore = true);

// The two halves of StoreAndQueue, for a worker that flushes one batch's records while the
// rows of the batch before it are committed. Messages whose record could not be written
// are told so by StoreRecords and are not in its result.
struct StoredBatch {
    std::vector<CMailRelay*> messages;
    std::vector<CQueueLocator> locators;
    // When the first record was written: the store's latency runs from here to its flush.
    std::chrono::steady_clock::time_point writeStarted{};
};
StoredBatch StoreRecords(CMessageStore& store, const std::vector<CMailRelay*>& batch,
                         bool syncStore = true);
size_t QueueRows(CServiceLogs& logs, CDbAccess& db, const StoredBatch& stored);
// The halves of StoreRecords, for a worker that writes records one by one as their messages
// come and flushes them together: WriteRecords appends without a flush; SyncRecords makes
// the written records durable, and when that fails tells every message of stored so and
// empties it (false).
StoredBatch WriteRecords(CMessageStore& store, const std::vector<CMailRelay*>& batch);
bool SyncRecords(CMessageStore& store, StoredBatch& stored);

// The rows of a stored batch and what else has to commit with them (how far an uploaded
// batch file is queued) in one transaction. True when committed: each message is then told
// it was stored. False (rolled back, the error logged under logContext): nothing is told;
// failureCode (when given) gets the database layer's code of the error, 0 for another failure.
bool CommitRowsTogether(CServiceLogs& logs, CDbAccess& db, const StoredBatch& stored,
                        const std::function<void(CDbAccess&)>& alsoInTransaction,
                        const char* logContext, uint32_t* failureCode = nullptr);
