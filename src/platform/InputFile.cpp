/*
 * Wraps a read-only descriptor that is kept only for regular files and retries reads interrupted
 * by signals. ReadFileAt opens one for a single call and fills a string with positioned reads
 * until the length is reached or the file ends.
 */
#include "platform/InputFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

CInputFile::~CInputFile() { Close(); }

int CInputFile::Open(const std::string& path) {
    // Any earlier file is closed first, so a failed Open leaves the object closed.
    Close();
    int fd;
    do fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return errno;
    struct stat info;
    int error = 0;
    if (::fstat(fd, &info) != 0)
        error = errno;
    else if (!S_ISREG(info.st_mode))
        error = S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
    if (error != 0) {
        ::close(fd);
        return error;
    }
    m_fd = fd;
    return 0;
}

long CInputFile::Read(char* buffer, size_t size) {
    if (m_fd < 0) return -1;
    ssize_t n;
    do n = ::read(m_fd, buffer, size);
    while (n < 0 && errno == EINTR);
    return static_cast<long>(n);
}

long CInputFile::ReadAt(char* buffer, size_t size, int64_t offset) {
    if (m_fd < 0) return -1;
    ssize_t n;
    do n = ::pread(m_fd, buffer, size, static_cast<off_t>(offset));
    while (n < 0 && errno == EINTR);
    return static_cast<long>(n);
}

void CInputFile::Close() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
}

int ReadFileAt(const std::string& path, int64_t offset, size_t length, std::string& content) {
    content.clear();
    if (offset < 0) return EINVAL;
    CInputFile file;
    if (int error = file.Open(path); error != 0) return error;
    content.resize(length);
    size_t done = 0;
    while (done < length) {
        const long n = file.ReadAt(content.data() + done, length - done,
                                   offset + static_cast<int64_t>(done));
        if (n < 0) {
            const int error = errno;
            content.clear();
            return error;
        }
        // A zero read means end of file, and content is cut to what was read, e.g. 100 bytes asked
        // at offset 950 of a 1000-byte file yield 50.
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    content.resize(done);
    return 0;
}

}  // namespace platform
