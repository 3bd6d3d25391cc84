/*
 * Creates files that must be new: the content is written, flushed and closed under a temporary
 * name beside the target, then hard-linked to the final name. The link fails with EEXIST when the
 * name is taken, so an existing file is kept. The remaining functions wrap unlink and stat and
 * return the errno value.
 */
#include "platform/ExclusiveFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

int CreateNewFile(const std::string& path, const std::string& content, unsigned mode) {
    // The process id in the temporary name stops two processes that create the same path from
    // colliding on O_EXCL.
    std::string temporary = path + ".new." + std::to_string(::getpid());
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return errno;
    // The mode is exact, whatever the umask of the caller.
    ::fchmod(fd, mode);
    int error = 0;
    const char* data = content.data();
    size_t left = content.size();
    while (left > 0 && error == 0) {
        ssize_t n = ::write(fd, data, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = n < 0 ? errno : EIO;
            break;
        }
        data += n;
        left -= static_cast<size_t>(n);
    }
    if (error == 0 && ::fsync(fd) != 0) error = errno;
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error == 0 && ::link(temporary.c_str(), path.c_str()) != 0) error = errno;
    ::unlink(temporary.c_str());
    return error;
}

int RemoveFile(const std::string& path) { return ::unlink(path.c_str()) == 0 ? 0 : errno; }

int FileExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? 0 : errno;
}

}  // namespace platform
