#pragma once

namespace platform {

// The identifier of this process.
int CurrentProcessId();
// Whether a process with this identifier runs on this machine (one of another account
// counts too).
bool ProcessRuns(int pid);

}  // namespace platform
