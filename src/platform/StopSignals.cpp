#include "platform/StopSignals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>

namespace platform {

namespace {

// The handler only writes the signal number into the pipe (self-pipe): write is
// async-signal-safe, and the watcher thread does the rest.
std::atomic<int> g_writeFd{-1};
struct sigaction g_previousTerm {};
struct sigaction g_previousInt {};
struct sigaction g_previousHup {};

void OnStopSignal(int signo) {
    int savedErrno = errno;
    int fd = g_writeFd.load();
    if (fd >= 0) {
        unsigned char byte = static_cast<unsigned char>(signo);
        ssize_t ignored = ::write(fd, &byte, 1);
        (void)ignored;
    }
    errno = savedErrno;
}

}  // namespace

CStopSignalWatcher::CStopSignalWatcher(std::function<void(int)> onSignal)
    : m_onSignal(std::move(onSignal)) {
    if (::pipe2(m_pipe, O_CLOEXEC) != 0) return;
    // A full pipe must never block the handler; lost bytes only repeat a stop request.
    ::fcntl(m_pipe[1], F_SETFL, O_NONBLOCK);
    g_writeFd.store(m_pipe[1]);
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGTERM, &action, &g_previousTerm);
    ::sigaction(SIGINT, &action, &g_previousInt);
    ::sigaction(SIGHUP, &action, &g_previousHup);
    m_active = true;
    m_thread = std::thread([this] { Watch(); });
}

CStopSignalWatcher::~CStopSignalWatcher() {
    if (m_active) {
        ::sigaction(SIGTERM, &g_previousTerm, nullptr);
        ::sigaction(SIGINT, &g_previousInt, nullptr);
        ::sigaction(SIGHUP, &g_previousHup, nullptr);
        g_writeFd.store(-1);
        unsigned char quit = 0;  // 0 is no signal: it ends the watcher
        while (::write(m_pipe[1], &quit, 1) < 0 && (errno == EINTR || errno == EAGAIN))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        m_thread.join();
    }
    for (int fd : m_pipe)
        if (fd >= 0) ::close(fd);
}

void CStopSignalWatcher::Watch() {
    for (;;) {
        unsigned char byte = 0;
        ssize_t n = ::read(m_pipe[0], &byte, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || byte == 0) return;
        m_onSignal(byte);
    }
}

bool IsReloadSignal(int signo) { return signo == SIGHUP; }

void IgnoreBrokenPipe() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace platform
