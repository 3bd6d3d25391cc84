#include "platform/WholeFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>
namespace platform {

namespace {
// Closes the descriptor on every path out.
class ScopedFd {
public:
    explicit ScopedFd(int fd) : m_fd(fd) {}
    ~ScopedFd() { close(m_fd); }
    ScopedFd(const ScopedFd&) = delete;
    ScopedFd& operator=(const ScopedFd&) = delete;

private:
    int m_fd;
};
}  // namespace

int ReadWholeFile(const std::string& path, std::string& content) {
    content.clear();
    // Non-blocking, so that a FIFO put where a file was expected cannot stall the caller.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return errno;
    ScopedFd closer(fd);
    struct stat st {};
    if (fstat(fd, &st) != 0) return errno;
    if (S_ISDIR(st.st_mode)) return EISDIR;
    if (!S_ISREG(st.st_mode)) return EINVAL;
    std::string data;
    // A file larger than the memory that can be had is an error of its own, not an exception.
    try {
        data.reserve(static_cast<size_t>(st.st_size));
        char chunk[65536];
        for (;;) {
            ssize_t n = read(fd, chunk, sizeof chunk);
            if (n < 0) {
                if (errno == EINTR) continue;
                return errno;
            }
            if (n == 0) break;
            data.append(chunk, static_cast<size_t>(n));
        }
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
    content = std::move(data);
    return 0;
}

}  // namespace platform
