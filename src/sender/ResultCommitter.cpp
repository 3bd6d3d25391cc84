#include "sender/ResultCommitter.h"

#include <chrono>

#include "db/DbAccess.h"
#include "log/LogFile.h"

namespace {
// A busy or briefly unreachable database gets a few more chances before the sender gives up.
constexpr int kCommitAttempts = 5;
constexpr auto kCommitPause = std::chrono::seconds(1);
}  // namespace

CResultCommitter::CResultCommitter(CDbTarget database, int cno, std::string owner, CLogFile& log)
    : m_db(std::move(database)),
      m_cno(cno),
      m_owner(std::move(owner)),
      m_log(log),
      m_thread([this] { Run(); }) {}

CResultCommitter::~CResultCommitter() { Stop(); }

std::future<bool> CResultCommitter::Submit(SendAttemptResult result) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_pending.push_back(Pending{std::move(result), {}});
    std::future<bool> future = m_pending.back().committed.get_future();
    m_wake.notify_one();
    return future;
}

void CResultCommitter::Stop() {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_stopping = true;
    }
    m_wake.notify_one();
    if (m_thread.joinable()) m_thread.join();
}

bool CResultCommitter::CommitWithRetries(const std::vector<SendAttemptResult>& results) {
    CDbAccess& db = m_db;
    for (int attempt = 1;; ++attempt) {
        try {
            db.Open();
            senderqueue::CommitResults(db, m_cno, m_owner, results);
            db.Close();
            return true;
        } catch (const CDbError& e) {
            db.Close();
            m_log.LogComError("CResultCommitter::CommitResults", e);
            if (attempt == kCommitAttempts) return false;
            std::this_thread::sleep_for(kCommitPause);
        }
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
