#include "platform/AppendFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace platform {

namespace {
// Holds the exclusive lock of one append; released on every path out.
class FileLock {
public:
    explicit FileLock(int fd) : m_fd(fd) {
        int rc;
        do rc = ::flock(m_fd, LOCK_EX);
        while (rc != 0 && errno == EINTR);
        m_error = rc == 0 ? 0 : errno;
    }
    ~FileLock() {
        if (m_error == 0) ::flock(m_fd, LOCK_UN);
    }
    int Error() const { return m_error; }

private:
    int m_fd;
    int m_error;
};
}  // namespace

CAppendFile::~CAppendFile() { Close(); }

int CAppendFile::Open(const std::string& path) {
    Close();
    int fd;
    do fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return errno;
    m_fd = fd;
    return 0;
}

int CAppendFile::OpenExisting(const std::string& path) {
    Close();
    int fd;
    do fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return errno;
    m_fd = fd;
    return 0;
}

int CAppendFile::CreateStartingAt(const std::string& path, int64_t size) {
    Close();
    if (size < 0) return EINVAL;
    // Made at its length under a name of its own and then linked into place: a writer of
    // another process that opens the name meanwhile finds nothing, or the whole length.
    std::string temporary = path + ".XXXXXX";
    int fd = ::mkostemp(temporary.data(), O_APPEND | O_CLOEXEC);
    if (fd < 0) return errno;
    int error = 0;
    if (::fchmod(fd, 0640) != 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0 ||
        ::link(temporary.c_str(), path.c_str()) != 0)
        error = errno;
    ::unlink(temporary.c_str());
    if (error != 0) {
        ::close(fd);
        return error;
    }
    m_fd = fd;
    return 0;
}

void CAppendFile::Close() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
}

bool CAppendFile::Append(const void* data, size_t length, int64_t& position, int& error,
                         Stage& stage) {
    error = 0;
    stage = Stage::None;
    if (m_fd < 0) {
        error = EBADF;
        stage = Stage::Open;
        return false;
    }
    FileLock lock(m_fd);
    if (lock.Error() != 0) {
        error = lock.Error();
        stage = Stage::Seek;
        return false;
    }
    // Under the lock the end of the file cannot move, so its size is where the record starts.
    struct stat st {};
    if (::fstat(m_fd, &st) != 0) {
        error = errno;
        stage = Stage::Seek;
        return false;
    }
    const off_t start = st.st_size;
    const char* bytes = static_cast<const char*>(data);
    size_t written = 0;
    while (written < length) {
        ssize_t n = ::write(m_fd, bytes + written, length - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = n < 0 ? errno : ENOSPC;
            stage = Stage::Write;
            // Nothing of a failed record may stay in front of the next one.
            if (::ftruncate(m_fd, start) != 0) {
            }
            return false;
        }
        written += static_cast<size_t>(n);
    }
    position = static_cast<int64_t>(start);
    return true;
}

int CAppendFile::Write(const void* data, size_t length) {
    if (m_fd < 0) return EBADF;
    const char* bytes = static_cast<const char*>(data);
    while (length > 0) {
        ssize_t n = ::write(m_fd, bytes, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n < 0 ? errno : ENOSPC;
        bytes += n;
        length -= static_cast<size_t>(n);
    }
    return 0;
}

bool CAppendFile::IsLinked() const {
    struct stat st {};
    return m_fd >= 0 && ::fstat(m_fd, &st) == 0 && st.st_nlink > 0;
}

int CAppendFile::Sync() {
    if (m_fd < 0) return EBADF;
    return ::fdatasync(m_fd) == 0 ? 0 : errno;
}

}  // namespace platform
