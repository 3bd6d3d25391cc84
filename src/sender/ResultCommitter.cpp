/*
 * Commits submitted results in batches on a thread started by the constructor: Run takes
 * everything queued in m_pending at once, commits it through CommitWithRetries and answers each
 * submitter's future with the same outcome. Submit, Stop and the thread share m_pending and
 * m_stopping under m_lock, and the thread drops the lock while it commits. After a first failure
 * the batch is written to the journal, then retries follow with doubling pauses until the patience
 * is spent or Stop is called. A retry that succeeds removes the batch from the journal again.
 */
#include "sender/ResultCommitter.h"

#include <algorithm>
#include <chrono>

#include "db/DbAccess.h"
#include "log/LogFile.h"
#include "platform/Paths.h"
#include "sender/ResultJournal.h"

namespace {
// Activity-log source and code of the sender's lines about its results (a problem).
constexpr int kSource = 5;
constexpr int kProblem = 4;
}  // namespace

CResultCommitter::CResultCommitter(CDbTarget database, int cno, CLogFile& log,
                                   CResultJournal* journal, CommitPatience patience)
    : m_db(std::move(database)),
      m_cno(cno),
      m_log(log),
      m_journal(journal),
      m_patience(patience),
      m_thread([this] { Run(); }) {}

CResultCommitter::~CResultCommitter() { Stop(); }

// The promise stays queued until the thread sets it; the returned future is the caller's only view
// of the outcome.
std::future<bool> CResultCommitter::Submit(SendAttemptResult result) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_pending.push_back(Pending{std::move(result), {}});
    std::future<bool> future = m_pending.back().committed.get_future();
    m_wake.notify_one();
    return future;
}

// Setting the flag under the lock before notifying keeps the thread from missing the wake. If a
// commit then fails, its retry wait sees the flag at once and gives up.
void CResultCommitter::Stop() {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_stopping = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable()) m_thread.join();
}

bool CResultCommitter::CommitOnce(const std::vector<SendAttemptResult>& results) {
    try {
        m_db.Open();
        senderqueue::CommitResults(m_db, m_cno, results);
        m_db.Close();
        return true;
    } catch (const CDbError& e) {
        // Failed, or committed with its answer lost: committing again is harmless either way.
        m_db.Close();
        m_log.LogComError("CResultCommitter::CommitResults", e);
        return false;
    }
}

void CResultCommitter::KeepInJournal(const std::vector<SendAttemptResult>& results) {
    // Without a journal, the results of a commit that keeps failing exist only in memory.
    if (!m_journal) return;
    if (int error = m_journal->Keep(results); error != 0) {
        m_log.WriteSysError("CResultCommitter::KeepInJournal", error);
        return;
    }
    m_log.WriteLine("%d,%d,The results of %zu messages are kept in %s until they are "
                    "committed; their rows are not sent again.\r\n",
                    kSource, kProblem, results.size(), m_journal->Path().c_str());
}

bool CResultCommitter::CommitWithRetries(const std::vector<SendAttemptResult>& results) {
    if (CommitOnce(results)) return true;
    // The messages were handed to the host: their results must outlive this process.
    KeepInJournal(results);
    // The deadline counts from the first failure. With the default patience, attempts follow after
    // 1, 3, 7, 15, 31, 61 and 91 s. The next wait is cut to 120 s, where the loop gives up without
    // another attempt.
    const auto giveUp = std::chrono::steady_clock::now() + m_patience.total;
    auto pause = m_patience.firstPause;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(m_lock);
            const auto wakeAt = std::min(std::chrono::steady_clock::now() + pause, giveUp);
            m_wake.wait_until(lock, wakeAt, [this] { return m_stopping; });
            if (m_stopping || std::chrono::steady_clock::now() >= giveUp) return false;
        }
        if (CommitOnce(results)) {
            if (m_journal) {
                if (int error = m_journal->Forget(results); error != 0)
                    m_log.WriteSysError("CResultCommitter::KeepInJournal", error);
            }
            return true;
        }
        pause = std::min(pause * 2, m_patience.longestPause);
    }
}

void CResultCommitter::Run() {
    std::unique_lock<std::mutex> lock(m_lock);
    for (;;) {
        m_wake.wait(lock, [this] { return m_stopping || !m_pending.empty(); });
        if (m_pending.empty()) return;
        std::deque<Pending> batch;
        batch.swap(m_pending);
        lock.unlock();
        std::vector<SendAttemptResult> results;
        results.reserve(batch.size());
        for (Pending& p : batch) results.push_back(p.result);
        bool ok = CommitWithRetries(results);
        for (Pending& p : batch) p.committed.set_value(ok);
        lock.lock();
    }
}
