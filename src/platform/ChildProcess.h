#pragma once
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace platform {

// How a child is started. Whatever the options, the child gets no descriptor of this
// process beyond standard input, output and error, default signal handling and an empty
// signal mask.
struct SpawnOptions {
    // The child's working folder; empty: this process's.
    std::string workingFolder;
    // A program name without '/' is looked up in PATH.
    bool searchPath = false;
    // Standard input stays this process's (a terminal stays usable); otherwise /dev/null.
    bool inheritInput = false;
    // Standard output and error go to /dev/null.
    bool discardOutput = false;
    // Not empty: standard output and error go to this file, created or truncated, mode 0600.
    std::string outputPath;
    // "NAME=VALUE" entries added to (or replacing those of) this process's environment.
    std::vector<std::string> environment;
    // Standard error goes through a pipe to this process: its last kErrorTailBytes are kept
    // for ErrorTail, and everything is passed on to this process's standard error, so a
    // console still shows it. Standard output is left as the other options say.
    bool captureErrorTail = false;
    // The child leads a process group of its own, and whatever it starts stays in that group
    // (unless it leaves it on purpose): Kill ends the whole group, and when the child ends,
    // the rest of its group is ended with it, so no helper of it outlives it.
    bool ownProcessGroup = false;
};

// A child process started from an argument vector (never through a shell), the
// stand-in for a process handle: "has it ended" is a non-blocking waitpid, and a
// child whose owner lets go of it while it still runs is handed to a waiter that
// reaps it when it ends, so no child is ever left behind as a zombie.
class CChildProcess {
public:
    CChildProcess() = default;
    ~CChildProcess();
    CChildProcess(CChildProcess&& other) noexcept;
    CChildProcess& operator=(CChildProcess&& other) noexcept;
    CChildProcess(const CChildProcess&) = delete;
    CChildProcess& operator=(const CChildProcess&) = delete;

    // Starts args[0] with the argument vector args. Returns 0, or the errno value of the
    // failed start (program missing, not executable, working folder missing...).
    int Spawn(const std::vector<std::string>& args, const SpawnOptions& options);
    // Starts args[0] (a path) in workingFolder with standard input from /dev/null.
    int Spawn(const std::vector<std::string>& args, const std::string& workingFolder) {
        SpawnOptions options;
        options.workingFolder = workingFolder;
        return Spawn(args, options);
    }

    bool IsStarted() const { return m_pid > 0; }
    pid_t Pid() const { return m_pid; }
    // Non-blocking: false once the child has ended (it is reaped then).
    bool IsRunning();
    // Waits up to the time-out; true when the child has ended.
    bool WaitFor(std::chrono::milliseconds timeout);
    // Blocks until the child has ended; 0, or the errno value why it cannot be waited for.
    int Wait();
    // Exit status as waitpid reported it; valid once the child has ended.
    int RawStatus() const { return m_status; }
    // The exit status as a shell reports it: the exit code, or 128 + the number of the
    // signal that ended the child; valid once the child has ended.
    int ExitCode() const;
    // Ends a running child at once (SIGKILL), with its process group when it has its own,
    // and reaps it.
    void Kill();

    // Lets go of the child: an ended child is already reaped, a running one is
    // reaped by a waiter of its own when it ends.
    void Close();

    // How much of a child's standard error ErrorTail keeps.
    static constexpr size_t kErrorTailBytes = 4096;
    // With captureErrorTail: the last bytes the child wrote to its standard error. Waits up
    // to wait for the child's end of the pipe to close (at the child's end, unless it handed
    // the descriptor on); empty without captureErrorTail.
    std::string ErrorTail(std::chrono::milliseconds wait);
    // With captureErrorTail, once ErrorTail has seen the pipe closed: how long the child ran,
    // from its start until its standard error closed (at its end, for a child that keeps
    // it), however late its end was noticed. Negative when not known.
    std::chrono::milliseconds RanFor() const;

private:
    struct ErrorPipe;
    // Reads the child's standard error from fd until the child's end closes, keeping its
    // tail and passing every byte on to this process's standard error.
    static void StartErrorReader(int fd, const std::shared_ptr<ErrorPipe>& pipe);

    // Ends the rest of the child's own group while the ended child, not yet reaped, still
    // holds the group's number (so it cannot name another group).
    void EndGroupBeforeReaping();

    pid_t m_pid = -1;
    bool m_ownGroup = false;
    bool m_ended = false;
    int m_status = 0;
    std::shared_ptr<ErrorPipe> m_errorPipe;  // shared with the thread that reads the pipe
};

// Runs a program to its end. Returns 0 when it ran, with its exit status (as ExitCode)
// in exitStatus, or the errno value why it could not be started or waited for
// (ENOENT: no such program).
int RunProgramAndWait(const std::vector<std::string>& args, const SpawnOptions& options,
                      int& exitStatus);
// RunProgramAndWait for programs that may hang: a child still running after the time-out,
// or when cancel (optional) becomes true, is killed; the result is then ETIMEDOUT or
// ECANCELED.
int RunProgramWithTimeout(const std::vector<std::string>& args, const SpawnOptions& options,
                          std::chrono::milliseconds timeout, const std::atomic<bool>* cancel,
                          int& exitStatus);

}  // namespace platform
