/*
 * Locates, checks and creates the account's key file. The path follows XDG_DATA_HOME, then HOME,
 * then the password database. Creation makes the folders, fills 32 bytes from getrandom and
 * renames a flushed temporary file into place.
 */
#include "platform/KeyContainer.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/Paths.h"

namespace platform {

std::string DefaultKeysetPath() {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    std::string base;
    if (xdg && *xdg) {
        base = xdg;
    } else {
        const char* home = std::getenv("HOME");
        if (!home || !*home) {
            passwd* pw = getpwuid(getuid());
            // Without a home-directory entry, the root folder is used as the base.
            home = pw ? pw->pw_dir : "/";
        }
        base = std::string(home) + "/.local/share";
    }
    return base + "/kova-zozadu/default.keyset";
}

int AcquireDefaultKeyset() {
    int fd = ::open(DefaultKeysetPath().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    unsigned char key[32];
    ssize_t n = ::read(fd, key, sizeof(key));
    // Only a read of all 32 bytes counts as success; a shorter read gives EINVAL.
    int error = n == static_cast<ssize_t>(sizeof(key)) ? 0 : (n < 0 ? errno : EINVAL);
    ::close(fd);
    return error;
}

int CreateDefaultKeyset() {
    // An existing readable key is never replaced, so creating the key twice keeps the first one.
    if (AcquireDefaultKeyset() == 0) return 0;
    std::string path = DefaultKeysetPath();
    if (!MakeDirectories(path.substr(0, path.rfind('/')))) return errno ? errno : EACCES;
    unsigned char key[32];
    if (getrandom(key, sizeof(key), 0) != static_cast<ssize_t>(sizeof(key))) return errno;
    // Written to a temporary name and renamed, so a reader never sees half a key.
    std::string tmp = path + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return errno;
    bool ok = ::write(fd, key, sizeof(key)) == static_cast<ssize_t>(sizeof(key)) && ::fsync(fd) == 0;
    int error = ok ? 0 : errno;
    ::close(fd);
    if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) error = errno;
    // After a failure the temporary file is removed.
    if (error) ::unlink(tmp.c_str());
    return error;
}

}  // namespace platform
