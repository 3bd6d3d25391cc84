#pragma once
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "db/DbTarget.h"
#include "securepdf/PdatJob.h"
#include "securepdf/PdfConverter.h"

class CCampaignCache;
class CCounter;
class CDbAccess;
class CServiceLogs;
class CServiceSettings;
struct CServiceFolders;

// The secure-PDF mail object: PDF jobs (".pdat" files in the secure-PDF folder) wait in its
// pending list until the relay worker's dispatch hands them to the workers. A worker reads
// a job, renders and encrypts its documents, composes the mail and stores one copy per
// recipient with its queue rows. A job file is owned by the pipeline from the moment its
// path is listed and deleted only when the job is done: a stop or crash before that leaves
// it for the next start, which lists the files left in the folder. Whoever runs the receiver
// makes it at start (PDATA hands it its jobs) and destroys it at stop.
class CSecurePdfMail {
public:
    static constexpr const char* kJobSuffix = ".pdat";
    // A job file while it is written; renamed to its ".pdat" name once it is whole.
    static constexpr const char* kPartialSuffix = ".pdat.part";
    static constexpr int kMinWorkers = 2;
    static constexpr int kMaxWorkers = 16;
    // Recipients whose copies are stored in one batch; bounds the memory of a large job.
    static constexpr size_t kCopiesPerBatch = 64;

    struct Options {
        std::string folder;           // the secure-PDF folder
        CDbTarget connString;         // the database of the campaign checks and queue rows
        std::string campaignsFolder;  // the message stores
        std::string programFolder;    // where the programs are looked for first
        int workerCount = 0;          // 0: from the processor count
        bool startWorkers = true;     // false: jobs handed over wait (tests of the dispatch)
        bool syncStore = true;
        std::optional<PdfPrograms> programs;  // empty: from the settings, at the first job
        CCounter* storesRecreated = nullptr;  // stores made anew while rows pointed into them
        // The service's folders and database.
        static Options For(const CServiceFolders& folders, const CDbTarget& connString);
    };

    // Twice the processors, at least kMinWorkers, at most kMaxWorkers.
    static int WorkerCount(unsigned processors);

    // Lists the job files of the folder and starts the workers. The copies are checked
    // against campaigns; the programs not given in options come from settings; lines and
    // failures go to logs.
    CSecurePdfMail(Options options, CServiceLogs& logs, const CServiceSettings& settings,
                   CCampaignCache& campaigns);
    // Stops the workers; the files of pending jobs stay in their folder.
    ~CSecurePdfMail();
    CSecurePdfMail(const CSecurePdfMail&) = delete;
    CSecurePdfMail& operator=(const CSecurePdfMail&) = delete;

    // Appends a job file's path to the pending list.
    void AddJob(const std::string& path);
    // Lists every "*.pdat" file of the folder that is not listed yet (and removes job files
    // left half-written); the number listed.
    size_t PickUpFolder(const std::string& folder);
    // Up to maxCount pending paths, oldest first, taken off the list.
    std::vector<std::string> TakePending(size_t maxCount);
    size_t PendingCount() const;

    // Hands pending jobs to the workers: at most 2 x workers + 1 at a time, and none while
    // more than 2 x workers are in flight.
    void DispatchPending();
    // Stops the workers: jobs not started are forgotten and a running converter is killed;
    // their files stay for the next start. Safe to call twice.
    void Shutdown();

    int GetWorkerCount() const { return m_workerCount; }
    int InFlight() const { return m_inFlight.load(); }
    // Jobs finished (done or dropped) and messages stored, since construction.
    uint64_t FinishedJobs() const { return m_finishedJobs.load(); }
    uint64_t StoredMessages() const { return m_storedMessages.load(); }
    // Time the workers spent in converter runs, for the benchmarks.
    std::chrono::nanoseconds ConverterTime() const {
        return std::chrono::nanoseconds(m_converterNanoseconds.load());
    }

    // One job on the calling thread, as a worker runs it: processed, its copies stored,
    // then its file deleted unless it is to be tried again.
    void RunJob(const std::string& path, CDbAccess& db);

private:
    enum class Outcome { kComposed, kDropped, kInterrupted };

    void RunWorker();
    std::optional<std::string> NextJob();
    // Reads, converts and composes the first copy.
    Outcome ProcessJob(CSecurePdfJob& job, std::string& first);
    bool Compose(const CSecurePdfJob& job, const std::string& messageId, std::string& data,
                 std::string& error);
    // False at the first document without its PDF (or without the encryption it asked for),
    // with failure saying which and why.
    bool ConvertDocuments(CSecurePdfJob& job, CPdfConverter& converter, std::string& failure);
    static std::string DocumentFailure(PdfResult result, size_t index, const std::string& fileName);
    // The first job header that would change the message's structure or identity; empty if
    // none.
    static std::string RefusedHeader(const CSecurePdfJob& job);
    // Stores one copy per recipient; false when a copy that was accepted could not be stored
    // (the job is worth another try, which skips the copies already queued).
    bool RelayCopies(const CSecurePdfJob& job, const std::string& first, CDbAccess& db);
    void RemoveDocumentFiles(const CSecurePdfJob& job);
    // Removes the file of a job whose copies are all stored; one that cannot be removed now is
    // tried again at each dispatch, so that it is not taken for a job still to do.
    void RemoveJobFile(const std::string& path);
    void RetryJobFileRemovals();
    const PdfPrograms& Programs();
    void LogDropped(const CSecurePdfJob& job, const std::string& reason);
    std::string PathOf(const std::string& name) const { return m_options.folder + "/" + name; }

    Options m_options;
    CServiceLogs& m_logs;
    const CServiceSettings& m_settings;
    CCampaignCache& m_campaigns;
    int m_workerCount;
    mutable std::mutex m_pendingLock;
    std::deque<std::string> m_pending;

    // The workers' queue; an empty optional tells a worker to end.
    std::mutex m_queueLock;
    std::condition_variable m_queueChanged;
    std::deque<std::optional<std::string>> m_queue;
    std::vector<std::thread> m_workers;
    std::atomic<int> m_inFlight{0};
    std::atomic<bool> m_stopping{false};

    std::mutex m_unremovedLock;
    std::vector<std::string> m_unremoved;  // files of done jobs whose removal failed

    std::once_flag m_programsOnce;
    PdfPrograms m_programs;

    std::atomic<uint64_t> m_finishedJobs{0};
    std::atomic<uint64_t> m_storedMessages{0};
    std::atomic<int64_t> m_converterNanoseconds{0};
};
