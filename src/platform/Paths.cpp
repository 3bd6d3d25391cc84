/*
 * Answers questions about this process's surroundings through Linux and POSIX calls: where its
 * executable lies, the temporary folder, whether a folder can be written, the host's names, and
 * errno text. Each function stands alone and keeps no state, and failures come back as an empty
 * string, false or an errno value, not as exceptions.
 */
#include "platform/Paths.h"

#include <fcntl.h>
#include <netdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace platform {

std::string ExecutablePath() {
    char buf[PATH_MAX];
    // One byte is kept free because readlink adds no terminating NUL; the length it returns bounds
    // the string instead.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0) return {};
    return std::string(buf, static_cast<size_t>(n));
}

std::string ExecutableFolder() {
    std::string path = ExecutablePath();
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return {};
    return path.substr(0, slash);
}

std::string TempFolder() {
    const char* tmp = std::getenv("TMPDIR");
    std::string folder = (tmp && *tmp) ? tmp : "/tmp";
    // An empty TMPDIR counts as unset, so folder is never empty here and back() is defined.
    if (folder.back() != '/') folder += '/';
    return folder;
}

bool MakeDirectories(const std::string& path) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    // The error_code overloads throw nothing; success is judged by whether a folder is there
    // afterwards, so a folder that already existed also gives true.
    return std::filesystem::is_directory(path, ec);
}

int FolderWritableError(const std::string& path) {
    // Asked of the kernel for the process's own identity, as a file creation would be.
    if (::faccessat(AT_FDCWD, path.c_str(), W_OK | X_OK, AT_EACCESS) == 0) return 0;
    return errno;
}

std::string HostName() {
    char host[256] = {};
    if (gethostname(host, sizeof(host) - 1) != 0) return {};
    return host;
}

std::string FullyQualifiedHostName() {
    char host[256] = {};
    if (gethostname(host, sizeof(host) - 1) != 0) return {};
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_flags = AI_CANONNAME;
    addrinfo* res = nullptr;
    std::string name = host;
    if (getaddrinfo(host, nullptr, &hints, &res) == 0 && res) {
        if (res->ai_canonname && *res->ai_canonname) name = res->ai_canonname;
        freeaddrinfo(res);
    }
    return name;
}

std::string SystemErrorText(int errorCode) {
    return std::system_category().message(errorCode);
}

}  // namespace platform
