#pragma once

namespace platform {

// Installs the fatal-signal handler (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT). A crash
// writes the signal and a backtrace to "<temporary folder>/<appName>.dmp", replacing the
// dump of any earlier crash, then the signal is raised again so the process ends as it
// would have without the handler (core dump, exit status, systemd restart).
void InstallCrashHandler(const char* appName);

// Gives the calling thread a spare stack of its own for the handler, so that a stack
// overflow on that thread still leaves a crash report (each thread has its own signal
// stack; InstallCrashHandler gives one to its caller). Freed when the thread ends.
void InstallThreadCrashStack();
// Size of the spare stacks, for tests.
unsigned long CrashStackSize();

// The dump file the handler writes; empty before InstallCrashHandler.
const char* CrashDumpPath();

}  // namespace platform
