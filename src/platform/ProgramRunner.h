#pragma once
#include <string>
#include <vector>

namespace platform {

// Runs a program with an argument vector (never through a shell; a name without '/' is
// looked up in PATH) and waits for it. Returns 0 when it ran, with its exit status in
// exitStatus (128 + signal number when a signal ended it), or the errno value why it could
// not be started (ENOENT: no such program). With quiet, its output goes to /dev/null.
int RunProgramAndWait(const std::vector<std::string>& argv, int& exitStatus, bool quiet);

}  // namespace platform
