/*
 * Batches folder flushes: each SyncAfterChange call takes a ticket, and a caller that finds no
 * flush running runs one that covers every ticket issued so far, while the others wait on m_done.
 */
#include "platform/FolderSync.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

namespace {

int SyncFolder(const std::string& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    int error = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    return error;
}

}  // namespace

int CFolderSync::SyncAfterChange() {
    std::unique_lock<std::mutex> lock(m_lock);
    const uint64_t mine = ++m_requested;
    for (;;) {
        if (m_covered >= mine) return m_lastError;
        if (m_running) {
            m_done.wait(lock);
            continue;
        }
        // Every call counted so far made its change before this flush starts.
        m_running = true;
        // Calls that arrive after this snapshot get higher tickets and wait for the next flush,
        // e.g. tickets 4 and 5 that arrive during a flush covering 3.
        const uint64_t covers = m_requested;
        lock.unlock();
        const int error = SyncFolder(m_folder);
        lock.lock();
        m_running = false;
        m_covered = covers;
        m_lastError = error;
        m_done.notify_all();
    }
}

}  // namespace platform
