#pragma once
#include <functional>
#include <thread>

namespace platform {

// While it exists, SIGTERM and SIGINT are the stop control and SIGHUP the reload control:
// each arriving signal calls onSignal (with the signal number; IsReloadSignal tells the
// reload) on a watcher thread of its own, never inside the signal handler, so the
// callback may take locks. The previous dispositions come back
// when the object is destroyed. One watcher at a time per process.
class CStopSignalWatcher {
public:
    explicit CStopSignalWatcher(std::function<void(int)> onSignal);
    ~CStopSignalWatcher();
    CStopSignalWatcher(const CStopSignalWatcher&) = delete;
    CStopSignalWatcher& operator=(const CStopSignalWatcher&) = delete;

    bool IsActive() const { return m_active; }

private:
    void Watch();

    std::function<void(int)> m_onSignal;
    int m_pipe[2] = {-1, -1};
    bool m_active = false;
    std::thread m_thread;
};

// True for the signal that asks for the settings to be read again (SIGHUP).
bool IsReloadSignal(int signo);

// A write to a closed pipe or socket gives an error result instead of ending the process.
void IgnoreBrokenPipe();

}  // namespace platform
