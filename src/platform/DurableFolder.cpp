#include "platform/DurableFolder.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>

namespace platform {

namespace {

int WriteParts(int fd, const std::vector<std::string_view>& parts) {
    std::vector<iovec> pieces;
    for (std::string_view part : parts)
        if (!part.empty()) pieces.push_back({const_cast<char*>(part.data()), part.size()});
    size_t first = 0;
    while (first < pieces.size()) {
        const int count = static_cast<int>(std::min<size_t>(pieces.size() - first, IOV_MAX));
        ssize_t n = ::writev(fd, pieces.data() + first, count);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n < 0 ? errno : EIO;
        auto done = static_cast<size_t>(n);
        while (first < pieces.size() && done >= pieces[first].iov_len)
            done -= pieces[first++].iov_len;
        if (done > 0) {
            pieces[first].iov_base = static_cast<char*>(pieces[first].iov_base) + done;
            pieces[first].iov_len -= done;
        }
    }
    return 0;
}

}  // namespace

CDurableFolder::~CDurableFolder() {
    if (m_fd >= 0) ::close(m_fd);
}

int CDurableFolder::Open(const std::string& folder, const std::string& stagingFolder) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_fd >= 0) return 0;
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    m_staging = stagingFolder;
    m_fd = fd;
    return 0;
}

int CDurableFolder::AddFile(const std::string& name, const std::vector<std::string_view>& parts,
                            unsigned mode) {
    if (!IsOpen()) return EBADF;
    if (name.empty() || name.find('/') != std::string::npos) return EINVAL;
    int error = m_unnamedFiles ? AddUnnamed(name, parts, mode) : AddStaged(name, parts, mode);
    // Kernels and file systems without unnamed files say so at the first one; from then on
    // the staging folder serves.
    if (m_unnamedFiles && error == EOPNOTSUPP) {
        m_unnamedFiles = false;
        error = AddStaged(name, parts, mode);
    }
    // The folder's entry reaches the disk with the folder's flush. A file whose entry may not
    // be there after a crash is taken back: the caller tries again, and a reader must not
    // find it meanwhile.
    if (error == 0 && (error = FlushFolder()) != 0) ::unlinkat(m_fd, name.c_str(), 0);
    return error;
}

// Group flush: while one flush runs, the files linked meanwhile wait and share the next one.
int CDurableFolder::FlushFolder() {
    std::unique_lock<std::mutex> lock(m_lock);
    const uint64_t needed = m_flushesStarted + 1;
    while (m_flushesEnded < needed) {
        if (m_flushing) {
            m_flushEnded.wait(lock);
            continue;
        }
        m_flushing = true;
        const uint64_t number = ++m_flushesStarted;
        lock.unlock();
        const int error = ::fsync(m_fd) == 0 ? 0 : errno;
        lock.lock();
        m_flushing = false;
        m_flushesEnded = number;
        if (error != 0) m_lastFailedFlush = number, m_lastFlushError = error;
        m_flushEnded.notify_all();
    }
    // A failed flush may have dropped the entry, and a later one then reports nothing.
    return m_lastFailedFlush >= needed ? m_lastFlushError : 0;
}

int CDurableFolder::AddUnnamed(const std::string& name, const std::vector<std::string_view>& parts,
                               unsigned mode) {
    int fd;
    do fd = ::openat(m_fd, ".", O_WRONLY | O_TMPFILE | O_CLOEXEC, mode);
    while (fd < 0 && errno == EINTR);
    // A kernel older than O_TMPFILE takes the flag for O_DIRECTORY.
    if (fd < 0) return errno == EISDIR ? EOPNOTSUPP : errno;
    int error = WriteParts(fd, parts);
    // The content goes to the disk before the name exists; the flush of the disk's cache that
    // makes it durable is the file's own flush below, which the file's inode needs anyway.
    // Until that returns the caller counts nothing as done, and a file whose inode did not
    // reach the disk is cleared with its entry after a crash.
    constexpr unsigned kWriteAndWait =
        SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
    if (error == 0 && ::sync_file_range(fd, 0, 0, kWriteAndWait) != 0) error = errno;
    // Linking through /proc needs no privilege, unlike AT_EMPTY_PATH; without /proc the
    // staging folder takes over.
    if (error == 0) {
        const std::string self = "/proc/self/fd/" + std::to_string(fd);
        if (::linkat(AT_FDCWD, self.c_str(), m_fd, name.c_str(), AT_SYMLINK_FOLLOW) != 0)
            error = errno == ENOENT && ::access("/proc/self/fd", F_OK) != 0 ? EOPNOTSUPP : errno;
        // The new link count is the inode's own: a file system without a journal does not
        // write it with the folder's entry.
        else if (::fsync(fd) != 0) {
            error = errno;
            ::unlinkat(m_fd, name.c_str(), 0);
        }
    }
    // Past the flushes a close has nothing left to report.
    ::close(fd);
    return error;
}

int CDurableFolder::AddStaged(const std::string& name, const std::vector<std::string_view>& parts,
                              unsigned mode) {
    const std::string staged = m_staging + "/" + name;
    int fd;
    do fd = ::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return errno;
    int error = WriteParts(fd, parts);
    if (error == 0 && ::fdatasync(fd) != 0) error = errno;
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error == 0 && ::renameat(AT_FDCWD, staged.c_str(), m_fd, name.c_str()) != 0) error = errno;
    if (error != 0) ::unlink(staged.c_str());
    return error;
}

}  // namespace platform
