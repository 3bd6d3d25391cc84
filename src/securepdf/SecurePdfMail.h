#pragma once
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

// The secure-PDF mail object: PDF jobs (".pdat" files in the secure-PDF folder) wait in its
// pending list until the pipeline takes them. A job file is owned by the pipeline from the
// moment its path is listed; files left in the folder by an earlier run are listed at start.
class CSecurePdfMail {
public:
    static constexpr const char* kJobSuffix = ".pdat";
    // A job file while it is written; renamed to its ".pdat" name once it is whole.
    static constexpr const char* kPartialSuffix = ".pdat.part";

    // Created on first use (server start, PDATA); destroyed at server stop, after which
    // the next use creates a new one. The files of pending jobs stay in their folder.
    static CSecurePdfMail* GetInstance();
    static void DestroyInstance();

    CSecurePdfMail() = default;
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

private:
    mutable std::mutex m_pendingLock;
    std::deque<std::string> m_pending;
};
