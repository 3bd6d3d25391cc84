#pragma once
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "db/DbAccess.h"
#include "db/SenderQueue.h"

class CLogFile;
class CResultJournal;

// How long a failing commit is tried again: pauses from firstPause, doubled up to
// longestPause, until total has passed (or the committer is stopped).
struct CommitPatience {
    std::chrono::milliseconds firstPause{1000};
    std::chrono::milliseconds longestPause{30000};
    std::chrono::milliseconds total{120000};
};

// Commits the results of every connection on one database connection of its own: what
// arrives while a commit runs goes into the next transaction together, so many connections
// share each commit. A connection waits for its result to be committed before it starts
// its next message; after a crash at most that one message per connection was delivered
// without its send-log row. A commit that fails keeps its results in the journal at once
// and is tried again with growing pauses; results that never get committed stay there for
// the campaign's next sender, so their rows are not sent again.
class CResultCommitter {
public:
    // journal (may be null) must outlive the committer.
    CResultCommitter(CDbTarget database, int cno, CLogFile& log,
                     CResultJournal* journal = nullptr, CommitPatience patience = {});
    ~CResultCommitter();
    CResultCommitter(const CResultCommitter&) = delete;
    CResultCommitter& operator=(const CResultCommitter&) = delete;

    // The future holds true once the result is committed, false when it could not be.
    std::future<bool> Submit(SendAttemptResult result);
    // Commits what was submitted, then ends the thread; a commit that is being tried again
    // gives up at once (its results stay in the journal).
    void Stop();

private:
    struct Pending {
        SendAttemptResult result;
        std::promise<bool> committed;
    };
    void Run();
    bool CommitWithRetries(const std::vector<SendAttemptResult>& results);
    bool CommitOnce(const std::vector<SendAttemptResult>& results);
    void KeepInJournal(const std::vector<SendAttemptResult>& results);

    CDbAccess m_db;  // used by the thread only; its connection is kept between commits
    int m_cno;
    CLogFile& m_log;
    CResultJournal* m_journal;
    CommitPatience m_patience;
    std::mutex m_lock;
    std::condition_variable m_wake;
    std::deque<Pending> m_pending;
    bool m_stopping = false;
    std::thread m_thread;  // last: it starts at construction
};
