#pragma once
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "db/DbTarget.h"
#include "relay/QueueBatch.h"

class CDbAccess;
class CServiceLogs;

// Commits the queue rows of stored batches on a thread of its own, with a database
// connection of its own, so that the relay worker writes and flushes the records of the
// next batch meanwhile: the two waits for the disk of consecutive batches overlap instead
// of adding up. One batch at a time; the messages of a batch must outlive its commit.
class CRowCommitter {
public:
    CRowCommitter(CServiceLogs& logs, CDbTarget connectionString);
    // Finishes the batch in hand, then ends the thread.
    ~CRowCommitter();
    CRowCommitter(const CRowCommitter&) = delete;
    CRowCommitter& operator=(const CRowCommitter&) = delete;

    // Waits until the batch before is finished, then hands this one over.
    void Submit(StoredBatch batch);
    // Waits until the batch in hand (if any) is finished: every message of it has its outcome.
    void WaitIdle();
    // From any thread: the commits fail at once from now on instead of waiting for the
    // database; their messages are told they were not stored.
    void Cancel();

private:
    void Run();

    CServiceLogs& m_logs;
    std::unique_ptr<CDbAccess> m_db;
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::optional<StoredBatch> m_batch;
    bool m_stop = false;
    std::thread m_thread;
};
