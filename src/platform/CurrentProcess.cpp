/*
 * Gives this process's identifier and tests whether another exists.
 */
#include "platform/CurrentProcess.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

int CurrentProcessId() { return static_cast<int>(getpid()); }

// A pid of 0 or below would address process groups.
bool ProcessRuns(int pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

}  // namespace platform
