/*
 * Holds this process's lease on a campaign and tracks, in m_validUntil, how long it can be relied
 * on. Acquire takes the lease once. StartRenewing runs RenewLoop on a thread that shares m_db and
 * calls RenewOnce every third of the lease time. Valid and LostReason read the flags that thread
 * writes, under m_lock. A renewal the database refuses marks the lease as taken over and ends
 * renewing. Release stops the thread and then releases the lease in the database, while the
 * destructor only stops the thread.
 */
#include "sender/SenderLease.h"

#include <algorithm>

#include "db/SenderLease.h"
#include "log/LogFile.h"
#include "platform/CurrentProcess.h"
#include "platform/Guid.h"
#include "platform/Paths.h"

namespace {

// Activity-log source and code of the sender's lines about its lease (a problem).
constexpr int kSource = 5;
constexpr int kProblem = 4;

// A renewal that failed is tried again this soon (or at a third of the lease time, when
// that is sooner).
constexpr auto kRetryAfterFailure = std::chrono::seconds(1);

// The lease in the database ends a whole number of seconds after the renewal ran; the
// margin covers the cut to whole seconds and a message that is about to begin.
std::chrono::seconds MarginOf(std::chrono::seconds duration) {
    // A 30 s lease gives a 3 s margin, so Valid holds for 27 s after the renewal was asked. Any
    // lease under 20 s gets the 1 s floor.
    return std::max<std::chrono::seconds>(std::chrono::seconds(1), duration / 10);
}

}  // namespace

CSenderLease::CSenderLease(CDbTarget database, int cno, std::string owner,
                           std::chrono::seconds duration, CLogFile& log)
    : m_db(std::move(database)),
      m_cno(cno),
      m_owner(std::move(owner)),
      m_duration(duration),
      m_log(log) {}

CSenderLease::~CSenderLease() {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_stopping = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable()) m_thread.join();
}

std::string CSenderLease::NewOwnerName() {
    std::string host = platform::FullyQualifiedHostName();
    if (host.empty()) host = "localhost";
    return host + ":" + std::to_string(platform::CurrentProcessId()) + ":" +
           platform::NewBracedGuid();
}

// A database error closes the connection, rethrows and leaves m_held as it was. A refusal sets
// m_held false and leaves m_validUntil alone.
bool CSenderLease::Acquire(std::string& holder) {
    holder.clear();
    const Clock::time_point asked = Clock::now();
    m_db.Open();
    try {
        const bool acquired =
            senderlease::Acquire(m_db, m_cno, m_owner, static_cast<int>(m_duration.count()));
        if (!acquired) holder = senderlease::LiveHolder(m_db, m_cno).owner;
        m_db.Close();
        std::lock_guard<std::mutex> lock(m_lock);
        m_held = acquired;
        if (acquired) m_validUntil = asked + m_duration - MarginOf(m_duration);
        return acquired;
    } catch (...) {
        m_db.Close();
        throw;
    }
}

void CSenderLease::StartRenewing() {
    if (!m_thread.joinable()) m_thread = std::thread([this] { RenewLoop(); });
}

// A renewal that keeps failing changes no flag: the deadline simply passes.
bool CSenderLease::Valid() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_held && !m_takenOver && Clock::now() < m_validUntil;
}

std::string CSenderLease::LostReason() const {
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_held) return "the lease is not held";
    if (m_takenOver) return "another sender has taken the campaign's lease over";
    return "the lease could not be renewed in time";
}

// Returns whether the database answered, not whether the lease was renewed. An error leaves
// m_validUntil where it was.
bool CSenderLease::RenewOnce() {
    const Clock::time_point asked = Clock::now();
    bool renewed = false;
    try {
        m_db.Open();
        renewed = senderlease::Renew(m_db, m_cno, m_owner, static_cast<int>(m_duration.count()));
        m_db.Close();
    } catch (const CDbError& e) {
        m_db.Close();
        m_log.LogComError("CSenderLease::Renew", e);
        return false;
    }
    std::lock_guard<std::mutex> lock(m_lock);
    if (renewed) {
        m_validUntil = asked + m_duration - MarginOf(m_duration);
    } else {
        m_takenOver = true;
        m_log.WriteLine(
            "%d,%d,Campaign %d: another sender has taken the lease of %s over; no "
            "further message is started.\r\n",
            kSource, kProblem, m_cno, m_owner.c_str());
    }
    return true;
}

void CSenderLease::RenewLoop() {
    // With a 30 s lease, renewals run every 10 s. After a failure they run every second, leaving
    // about 16 retries before the 27 s validity ends.
    const auto interval = std::max<Clock::duration>(m_duration / 3, std::chrono::milliseconds(100));
    auto next = Clock::now() + interval;
    std::unique_lock<std::mutex> lock(m_lock);
    for (;;) {
        m_wake.wait_until(lock, next, [this] { return m_stopping; });
        // A takeover ends the loop for good, and Valid stays false from then on.
        if (m_stopping || m_takenOver) return;
        lock.unlock();
        const bool answered = RenewOnce();
        lock.lock();
        next = Clock::now() +
               (answered ? interval : std::min<Clock::duration>(interval, kRetryAfterFailure));
    }
}

// The thread is joined before m_held is read, so no renewal uses m_db while the lease is released.
// Clearing m_held makes a second Release do nothing in the database.
void CSenderLease::Release() {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_stopping = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable()) m_thread.join();
    bool held;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        held = m_held;
        m_held = false;
    }
    if (!held) return;
    try {
        m_db.Open();
        senderlease::Release(m_db, m_cno, m_owner);
        m_db.Close();
    } catch (const CDbError& e) {
        m_db.Close();
        m_log.LogComError("CSenderLease::Release", e);
    }
}
