#include "platform/FileMode.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

int MakeOwnerOnly(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return errno;
    // A link is never followed: the service makes none, so one here was put there on purpose.
    if (S_ISLNK(st.st_mode)) return ELOOP;
    if ((st.st_mode & 077) == 0) return 0;
    return ::chmod(path.c_str(), st.st_mode & 07700) == 0 ? 0 : errno;
}

bool IsReadableByOthers(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && (st.st_mode & S_IROTH) != 0;
}

}  // namespace platform
