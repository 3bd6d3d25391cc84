#pragma once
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

// Commits the results of every connection on one database connection of its own: what
// arrives while a commit runs goes into the next transaction together, so many connections
// share each commit. A connection waits for its result to be committed before it starts
// its next message; after a crash at most that one message per connection was delivered
// without its send-log row.
class CResultCommitter {
public:
    // owner: the sender's lease owner, whose claims the results release.
    CResultCommitter(CDbTarget database, int cno, std::string owner, CLogFile& log);
    ~CResultCommitter();
    CResultCommitter(const CResultCommitter&) = delete;
    CResultCommitter& operator=(const CResultCommitter&) = delete;

    // The future holds true once the result is committed, false when it could not be.
    std::future<bool> Submit(SendAttemptResult result);
    // Commits what was submitted, then ends the thread.
    void Stop();

private:
    struct Pending {
        SendAttemptResult result;
        std::promise<bool> committed;
    };
    void Run();
    bool CommitWithRetries(const std::vector<SendAttemptResult>& results);

    CDbAccess m_db;  // used by the thread only; its connection is kept between commits
    int m_cno;
    std::string m_owner;
    CLogFile& m_log;
    std::mutex m_lock;
    std::condition_variable m_wake;
    std::deque<Pending> m_pending;
    bool m_stopping = false;
    std::thread m_thread;
};
