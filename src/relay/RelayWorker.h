#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "db/DbTarget.h"
#include "platform/Event.h"

class CCounter;
class CDbAccess;
class CMailRelay;
class CMailRelayQueue;
class CMessageStore;
class CRowCommitter;
class CServiceLogs;
class CXdataFileList;

// The relay worker thread: stores queued mail and inserts its queue rows as soon as
// messages are pending, and every few seconds (3 s in service) runs its other passes:
// database-submitted mail, the released XDATA files, the secure PDF dispatch.
class CRelayWorker {
public:
    struct Options {
        std::chrono::milliseconds interval{3000};
        // A drain takes messages in batches: one store flush and one database transaction
        // per batch.
        size_t batchCount = 512;
        uint64_t batchBytes = 32ull * 1024 * 1024;
        // Flush the stores to disk before their rows are committed.
        bool syncStore = true;
        // Commit a batch's rows on a second connection while the next batch's records are
        // written and flushed; false does both in turn on the drain's own connection.
        bool overlapCommits = true;
        // How long the database mail pass may go on batch after batch in one cycle before
        // the other passes get their turn.
        std::chrono::milliseconds databaseMailBudget{1000};
        // Counts the stores made anew while queue rows still pointed into a lost one.
        CCounter* storesRecreated = nullptr;
    };
    using Pass = std::function<void(CDbAccess&)>;
    // A pass that works in batches: true when more work waits, so that the next batch follows
    // at once instead of a cycle later.
    using BatchPass = std::function<bool(CDbAccess&)>;

    // Stores the mail of queue and the released files of xdataFiles in the stores of
    // campaignsFolder, with the queue rows in the database of connectionString; both must
    // outlive the worker.
    CRelayWorker(CServiceLogs& logs, CDbTarget connectionString, std::string campaignsFolder,
                 CMailRelayQueue& queue, CXdataFileList& xdataFiles, Options options);
    CRelayWorker(CServiceLogs& logs, CDbTarget connectionString, std::string campaignsFolder,
                 CMailRelayQueue& queue, CXdataFileList& xdataFiles);
    ~CRelayWorker();
    CRelayWorker(const CRelayWorker&) = delete;
    CRelayWorker& operator=(const CRelayWorker&) = delete;

    // Passes of later subsystems, set before Start; run in each cycle after the drain.
    void SetDatabaseMailPass(BatchPass pass) { m_databaseMailPass = std::move(pass); }
    void SetSecurePdfPass(Pass pass) { m_securePdfPass = std::move(pass); }

    // Starts the thread; it also ends when stopEvent (optional) is set.
    void Start(platform::CManualResetEvent* stopEvent = nullptr);
    // Ends the thread (which drains the queue before it ends), then drains once more on
    // the calling thread with a connection of its own. Safe to call twice.
    void Stop();
    // The two halves of Stop, for a server that joins its I/O threads in between.
    void Join();
    void DrainRemaining();
    bool IsRunning() const { return m_thread.joinable(); }
    // From any thread: the database work of the worker (and of later drains) fails at once
    // instead of waiting; the messages concerned are not stored and their waiters hear so.
    // A stopping server calls it when its bound has passed.
    void CancelDatabaseWork();

    // Empties the queue into the stores and queue rows; the number of messages relayed.
    size_t Drain(CDbAccess& db);
    // Messages relayed since construction.
    uint64_t GetRelayedCount() const { return m_relayed.load(); }

private:
    void Run();
    // True when the database mail pass left work for a cycle that follows at once.
    bool RunPeriodicPasses(CDbAccess& db);
    bool RunDatabaseMailPass(CDbAccess& db);
    void RunXdataPass(CDbAccess& db);
    size_t DrainOneByOne(CDbAccess& db);
    static std::vector<CMailRelay*> Pointers(const std::vector<std::unique_ptr<CMailRelay>>& batch);
    bool StopRequested() const;

    CServiceLogs& m_logs;
    CDbTarget m_connectionString;
    std::string m_campaignsFolder;
    Options m_options;
    CMailRelayQueue& m_queue;
    CXdataFileList& m_xdataFiles;
    BatchPass m_databaseMailPass;
    Pass m_securePdfPass;
    platform::CManualResetEvent* m_stopEvent = nullptr;
    std::atomic<bool> m_stop{false};
    std::atomic<uint64_t> m_relayed{0};
    std::thread m_thread;
    // The database object a drain uses now, for CancelDatabaseWork.
    class ActiveDb;
    std::mutex m_activeDbLock;
    CDbAccess* m_activeDb = nullptr;
    std::atomic<bool> m_cancelDb{false};
    std::unique_ptr<CRowCommitter> m_committer;
};
