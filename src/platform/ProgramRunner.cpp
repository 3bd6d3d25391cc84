/*
 * Starts a program with posix_spawnp and blocks until it ends, turning its wait status into one
 * exit number: the status of a normal exit, or 128 plus the signal number, so a SIGKILL (9) gives
 * 137.
 */
#include "platform/ProgramRunner.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

extern char** environ;

namespace platform {

int RunProgramAndWait(const std::vector<std::string>& argv, int& exitStatus, bool quiet) {
    exitStatus = -1;
    if (argv.empty()) return EINVAL;
    std::vector<char*> args;
    // posix_spawnp takes char*, not const; the pointers stay valid because argv is held by the
    // caller until the call returns.
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (quiet) {
        // Descriptors 1 and 2 are opened on /dev/null in the child only; this process's own output
        // is untouched.
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    // The child starts with the default signal handling, whatever this process changed.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = 0;
    int error = posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) return error;

    int status = 0;
    // waitpid is called again when a signal interrupts it, so an arriving signal does not lose the
    // child's status.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return errno;
    }
    if (WIFEXITED(status))
        exitStatus = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        exitStatus = 128 + WTERMSIG(status);
    return 0;
}

}  // namespace platform
