/*
 * Writes files so that their content and folder entries survive a crash. CDurableFile is used as
 * Create, then any number of Write calls, then one of Finish, FinishAs or Discard. Write keeps the
 * first error and later calls report it. The finishing calls flush the data, close the file,
 * optionally rename it, and then flush the folder. ReplaceFileDurably does the same in one call
 * through a temporary name. The other functions read a bounded file and list or prune folder
 * entries.
 */
#include "platform/DurableFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace platform {

namespace {

// Examples: "a/b.txt" gives "a", "/x" gives "/", and "x" gives ".".
std::string FolderOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The folder entry of a new or renamed file reaches the disk with the folder's flush.
int SyncFolderOf(const std::string& path) {
    int fd = ::open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    int error = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    return error;
}

int WriteAll(int fd, const void* data, size_t length) {
    const char* p = static_cast<const char*>(data);
    while (length > 0) {
        ssize_t n = ::write(fd, p, length);
        if (n < 0 && errno == EINTR) continue;
        // A write that stores nothing while bytes remain becomes EIO instead of looping forever.
        if (n <= 0) return n < 0 ? errno : EIO;
        p += n;
        length -= static_cast<size_t>(n);
    }
    return 0;
}

bool EndsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

CDurableFile::~CDurableFile() {
    if (m_fd >= 0) ::close(m_fd);
}

int CDurableFile::Create(const std::string& path, unsigned mode) {
    // An open file must be finished or discarded before another Create.
    if (m_fd >= 0) return EBUSY;
    int fd;
    // O_EXCL makes an existing name fail with EEXIST instead of being truncated.
    do fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return errno;
    m_fd = fd;
    m_path = path;
    m_error = 0;
    m_written = 0;
    return 0;
}

int CDurableFile::Write(const void* data, size_t length) {
    if (m_fd < 0) return m_error ? m_error : EBADF;
    // After the first error, writes are skipped and m_written stops counting, so it holds only
    // bytes that were written.
    if (m_error == 0) {
        m_error = WriteAll(m_fd, data, length);
        if (m_error == 0) m_written += length;
    }
    return m_error;
}

int CDurableFile::Finish() {
    if (m_fd < 0) return m_error ? m_error : EBADF;
    int error = m_error;
    if (error == 0 && ::fdatasync(m_fd) != 0) error = errno;
    // close runs even after an error so the descriptor is released; its own error counts only when
    // nothing failed before.
    if (::close(m_fd) != 0 && error == 0) error = errno;
    m_fd = -1;
    // The folder is flushed only after the content is on disk and closed.
    if (error == 0) error = SyncFolderOf(m_path);
    m_error = error;
    return error;
}

int CDurableFile::FinishAs(const std::string& finalPath) {
    if (m_fd < 0) return m_error ? m_error : EBADF;
    int error = m_error;
    if (error == 0 && ::fdatasync(m_fd) != 0) error = errno;
    if (::close(m_fd) != 0 && error == 0) error = errno;
    m_fd = -1;
    // On failure the file stays under m_path, so Discard can still remove it.
    if (error == 0 && ::rename(m_path.c_str(), finalPath.c_str()) != 0) error = errno;
    if (error == 0) {
        // Path() and a later Discard now refer to the final name, and that name's folder is
        // flushed.
        m_path = finalPath;
        error = SyncFolderOf(m_path);
    }
    m_error = error;
    return error;
}

void CDurableFile::Discard() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
    // m_path is kept after Finish, so Discard also removes a finished file.
    if (!m_path.empty()) ::unlink(m_path.c_str());
}

int ReplaceFileDurably(const std::string& path, const std::string& content, unsigned mode) {
    // The process id keeps two processes apart; O_TRUNC overwrites a leftover of an earlier run
    // with the same id.
    const std::string temporary = path + ".new." + std::to_string(::getpid());
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return errno;
    int error = WriteAll(fd, content.data(), content.size());
    if (error == 0 && ::fdatasync(fd) != 0) error = errno;
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) error = errno;
    // Any failure removes the temporary and leaves the old file untouched.
    if (error != 0) {
        ::unlink(temporary.c_str());
        return error;
    }
    // A folder flush error is returned even though the new content is already in place.
    return SyncFolderOf(path);
}

int ReadSmallFile(const std::string& path, std::string& content, size_t maxBytes) {
    content.clear();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    char buffer[4096];
    int error = 0;
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = errno;
            break;
        }
        if (n == 0) break;
        // Example: with maxBytes 5000, reads of 4096 and then 4096 give 8192 > 5000, so EFBIG is
        // returned and content holds the first 4096 bytes.
        if (content.size() + static_cast<size_t>(n) > maxBytes) {
            error = EFBIG;
            break;
        }
        content.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return error;
}

std::vector<std::string> ListFilesEndingWith(const std::string& folder, const std::string& suffix) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(folder.c_str());
    // A folder that cannot be opened gives an empty list, the same as no match.
    if (!dir) return names;
    while (dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (!EndsWith(name, suffix)) continue;
        struct stat st {};
        // lstat does not follow links, so a symbolic link to a regular file is left out.
        if (::lstat((folder + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode))
            names.push_back(std::move(name));
    }
    ::closedir(dir);
    return names;
}

bool RemoveFolderEntriesExcept(const std::string& folder,
                               const std::vector<std::string>& keptSuffixes) {
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    // A missing folder counts as success; any other open error is failure.
    if (ec) return ec == std::errc::no_such_file_or_directory;
    bool ok = true;
    for (const auto& entry : it) {
        const std::string name = entry.path().filename().string();
        bool kept = false;
        // Folders and symbolic links are never kept, whatever their names.
        if (entry.is_regular_file(ec) && !entry.is_symlink(ec))
            for (const auto& suffix : keptSuffixes) kept = kept || EndsWith(name, suffix);
        if (kept) continue;
        std::filesystem::remove_all(entry.path(), ec);
        // The loop goes on after a failure, so one entry that cannot be removed does not stop the
        // others.
        if (ec) ok = false;
    }
    return ok;
}

}  // namespace platform
