/*
 * Keeps one process's claim on a path through an exclusive, non-blocking flock on an open file,
 * whose content is the holder's pid on the first line and free details after it. Acquire must
 * succeed before SetDetails writes anything. Holder, from any other process, tells a held lock by
 * failing to take a shared one.
 */
#include "platform/PidLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace platform {

CPidLock::~CPidLock() { Release(); }

int CPidLock::Acquire(const std::string& path) {
    Release();
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return errno;
    // LOCK_NB makes a lock held elsewhere fail at once with EWOULDBLOCK instead of waiting for it.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int error = errno == EWOULDBLOCK ? EWOULDBLOCK : errno;
        ::close(fd);
        return error;
    }
    m_fd = fd;
    if (int error = Write(""); error != 0) {
        Release();
        return error;
    }
    return 0;
}

int CPidLock::Write(const std::string& details) {
    const std::string text = std::to_string(::getpid()) + "\n" + details;
    if (::ftruncate(m_fd, 0) != 0 ||
        ::pwrite(m_fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()))
        return errno ? errno : EIO;
    return 0;
}

void CPidLock::SetDetails(const std::string& details) {
    if (m_fd >= 0) Write(details);
}

void CPidLock::Release() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
}

std::optional<CPidLock::HolderInfo> CPidLock::Holder(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::optional<HolderInfo> holder;
    // Only a shared lock that would block proves a holder; a shared lock that was taken is dropped
    // again by the close below.
    if (::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        char text[512] = {};
        ssize_t n = ::pread(fd, text, sizeof(text) - 1, 0);
        char* end = nullptr;
        long pid = n > 0 ? std::strtol(text, &end, 10) : 0;
        if (pid > 0) {
            holder = HolderInfo{pid, *end == '\n' ? std::string(end + 1) : std::string()};
        }
    }
    ::close(fd);
    return holder;
}

}  // namespace platform
