#pragma once
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace platform {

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

    // Starts args[0] with the argument vector args in workingFolder. The child gets
    // no descriptor of this process beyond standard output and error (standard input
    // reads /dev/null), default signal handling and an empty signal mask.
    // Returns 0, or the errno value of the failed start (program missing, not
    // executable, working folder missing...).
    int Spawn(const std::vector<std::string>& args, const std::string& workingFolder);

    bool IsStarted() const { return m_pid > 0; }
    pid_t Pid() const { return m_pid; }
    // Non-blocking: false once the child has ended (it is reaped then).
    bool IsRunning();
    // Waits up to the time-out; true when the child has ended.
    bool WaitFor(std::chrono::milliseconds timeout);
    // Exit status as waitpid reported it; valid once the child has ended.
    int RawStatus() const { return m_status; }

    // Lets go of the child: an ended child is already reaped, a running one is
    // reaped by a waiter of its own when it ends.
    void Close();

private:
    pid_t m_pid = -1;
    bool m_ended = false;
    int m_status = 0;
};

}  // namespace platform
