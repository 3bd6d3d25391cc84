#pragma once
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

namespace platform {

// Flushes one folder's entries to the disk for many threads at once: a thread that has
// just renamed a file into the folder waits for a flush that started after its rename, and
// one flush serves every thread that waits for it. Each flush of a folder is a journal
// commit of its own, so threads that each flushed it would queue up behind one another.
class CFolderSync {
public:
    explicit CFolderSync(std::string folder) : m_folder(std::move(folder)) {}

    // Returns once a flush that began after this call has ended: 0, or its errno value.
    int SyncAfterChange();

private:
    std::string m_folder;
    std::mutex m_lock;
    std::condition_variable m_done;
    uint64_t m_requested = 0;  // calls so far
    uint64_t m_covered = 0;    // calls the last finished flush covers
    int m_lastError = 0;
    bool m_running = false;
};

}  // namespace platform
