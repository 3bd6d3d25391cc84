#pragma once
// File modes bind every account but root, and the tests also run as root (CI does). A test
// of what happens when a mode refuses an operation runs that operation in a child process
// that, under root, has become the account "nobody" first; so the test checks the same
// behaviour whoever runs it.
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>

namespace testsupport {

// The account the child runs as: the test's own, or "nobody" when the test runs as root.
inline void UnprivilegedIds(uid_t& uid, gid_t& gid) {
    uid = ::geteuid();
    gid = ::getegid();
    if (uid != 0) return;
    const passwd* nobody = ::getpwnam("nobody");
    uid = nobody ? nobody->pw_uid : 65534;
    gid = nobody ? nobody->pw_gid : 65534;
}

// Gives a folder tree to that account (links themselves, never what they point at).
inline void GiveToUnprivileged(const std::filesystem::path& root) {
    uid_t uid;
    gid_t gid;
    UnprivilegedIds(uid, gid);
    if (uid == ::geteuid()) return;
    ::lchown(root.c_str(), uid, gid);
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        ::lchown(it->path().c_str(), uid, gid);
}

// Runs body in a child process as that account; body's return value is the child's exit
// code. Returns the exit code, or -1 when the child could not drop root or did not exit.
inline int RunUnprivileged(const std::function<int()>& body) {
    uid_t uid;
    gid_t gid;
    UnprivilegedIds(uid, gid);
    pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        if (::geteuid() == 0 &&
            (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0))
            ::_exit(125);
        if (::geteuid() == 0) ::_exit(125);
        ::_exit(body() & 0x7f);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) == 125) return -1;
    return WEXITSTATUS(status);
}

}  // namespace testsupport
