#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "db/DbAccess.h"

class CLogFile;

// This sender's lease on its campaign (db/SenderLease.h): taken once at the start, renewed
// on a connection and thread of its own every third of its time, given up at the end.
// Valid() says whether the lease is still surely this sender's: the database granted it
// less than the lease time ago (measured from before the statement ran, so the lease in
// the database never ends earlier), and nobody has taken it over. A sender asks before
// every message it starts.
class CSenderLease {
public:
    using Clock = std::chrono::steady_clock;

    // owner: this sender's name in the table, "host:pid:{GUID}".
    CSenderLease(CDbTarget database, int cno, std::string owner, std::chrono::seconds duration,
                 CLogFile& log);
    ~CSenderLease();
    CSenderLease(const CSenderLease&) = delete;
    CSenderLease& operator=(const CSenderLease&) = delete;

    // True when this sender holds the lease now; otherwise holder names the live holder
    // (empty when the lease was free again by the time it was asked). Throws CDbError.
    bool Acquire(std::string& holder);
    // Renews on the lease's own thread until Release.
    void StartRenewing();
    bool Valid() const;
    // Why Valid() turned false: taken over by another sender, or not renewed in time.
    std::string LostReason() const;
    // Stops renewing and gives the lease up (a failure is logged; the lease then expires).
    void Release();

    const std::string& Owner() const { return m_owner; }
    // "host:pid:{GUID}" of this process.
    static std::string NewOwnerName();

private:
    void RenewLoop();
    bool RenewOnce();

    CDbAccess m_db;  // the renewing thread's, and Acquire / Release before and after it
    int m_cno;
    std::string m_owner;
    std::chrono::seconds m_duration;
    CLogFile& m_log;

    mutable std::mutex m_lock;
    std::condition_variable m_wake;
    bool m_stopping = false;
    bool m_held = false;
    bool m_takenOver = false;
    Clock::time_point m_validUntil{};
    std::thread m_thread;
};
