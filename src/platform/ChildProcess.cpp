/*
 * Starts child programs with posix_spawn from argument vectors, follows them through non-blocking
 * and blocking waits, and arranges for each one to be reaped. Spawn builds the file actions
 * (standard streams, closing descriptors from 3 up, working folder) and the attributes (signal
 * mask, default handlers, optional own group), then may start a detached thread that drains the
 * child's standard error into a shared ErrorPipe. IsRunning, WaitFor, Wait and Kill keep the pid,
 * ended flag and raw status up to date. Close hands a still-running child to a detached waiter
 * thread, or to a stray list swept at the next Spawn when no thread can start.
 */
#include "platform/ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>

extern char** environ;

namespace platform {

namespace {

// Children whose waiter thread could not be started; swept at every later spawn.
std::mutex g_strayLock;
// Pids of children that still need a waitpid; only read or changed under g_strayLock.
std::vector<pid_t> g_strays;

void SweepStrays() {
    std::lock_guard<std::mutex> lock(g_strayLock);
    g_strays.erase(std::remove_if(g_strays.begin(), g_strays.end(),
                                  [](pid_t pid) {
                                      int status = 0;
                                      pid_t r = waitpid(pid, &status, WNOHANG);
                                      // An entry is dropped once reaped here, or once waitpid says
                                      // it is no child of this process; a child still running
                                      // stays for the next sweep.
                                      return r == pid || (r < 0 && errno == ECHILD);
                                  }),
                   g_strays.end());
}

// A detached thread blocks in waitpid until the child ends, so the caller never waits; if the
// thread cannot be created, the pid goes to g_strays instead.
void ReapWhenEnded(pid_t pid) {
    try {
        std::thread([pid] {
            int status = 0;
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (const std::system_error&) {
        std::lock_guard<std::mutex> lock(g_strayLock);
        g_strays.push_back(pid);
    }
}

// RAII holders for the spawn attribute objects.
struct SpawnActions {
    posix_spawn_file_actions_t actions;
    int error;
    // error keeps the init result, so the destructor destroys only an object that was initialised,
    // and Spawn returns that error before using it.
    SpawnActions() { error = posix_spawn_file_actions_init(&actions); }
    ~SpawnActions() {
        if (error == 0) posix_spawn_file_actions_destroy(&actions);
    }
};
struct SpawnAttr {
    posix_spawnattr_t attr;
    int error;
    SpawnAttr() { error = posix_spawnattr_init(&attr); }
    ~SpawnAttr() {
        if (error == 0) posix_spawnattr_destroy(&attr);
    }
};

// Closes both ends of a pipe that was not handed to a child.
struct PipeEnds {
    // Spawn sets an end to -1 once it is closed or handed on, so only ends still owned here are
    // closed.
    int fds[2] = {-1, -1};
    ~PipeEnds() {
        for (int fd : fds)
            if (fd >= 0) ::close(fd);
    }
};

}  // namespace

// Shared by the owner and the reader thread, with every field guarded by lock; openedAt is taken
// when the object is made, just after a successful spawn, and RanFor measures from it.
struct CChildProcess::ErrorPipe {
    std::mutex lock;
    std::condition_variable closed;
    std::string tail;
    bool done = false;
    std::chrono::steady_clock::time_point openedAt = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point closedAt;

    void Append(const char* data, size_t size) {
        std::lock_guard<std::mutex> guard(lock);
        tail.append(data, size);
        // Only the last kErrorTailBytes stay: with 4000 bytes kept and 1024 more arriving, the
        // first 928 are dropped.
        if (tail.size() > kErrorTailBytes) tail.erase(0, tail.size() - kErrorTailBytes);
    }
    void Finish() {
        {
            std::lock_guard<std::mutex> guard(lock);
            done = true;
            closedAt = std::chrono::steady_clock::now();
        }
        // Notified after the lock is released, waking any ErrorTail waiting for done.
        closed.notify_all();
    }
};

CChildProcess::~CChildProcess() { Close(); }

// The moved-from object keeps no pid, so its destructor's Close neither reaps nor hands off this
// child.
CChildProcess::CChildProcess(CChildProcess&& other) noexcept
    : m_pid(other.m_pid),
      m_ownGroup(other.m_ownGroup),
      m_ended(other.m_ended),
      m_status(other.m_status),
      m_errorPipe(std::move(other.m_errorPipe)) {
    other.m_pid = -1;
    other.m_ended = false;
}

CChildProcess& CChildProcess::operator=(CChildProcess&& other) noexcept {
    if (this != &other) {
        // Any child this object already held is let go first, a running one going to a waiter.
        Close();
        m_pid = other.m_pid;
        m_ownGroup = other.m_ownGroup;
        m_ended = other.m_ended;
        m_status = other.m_status;
        m_errorPipe = std::move(other.m_errorPipe);
        other.m_pid = -1;
        other.m_ended = false;
    }
    return *this;
}

int CChildProcess::Spawn(const std::vector<std::string>& args, const SpawnOptions& options) {
    // Any earlier child is released, and strays left by earlier thread failures get another chance
    // to be reaped.
    Close();
    SweepStrays();
    if (args.empty() || args[0].empty()) return EINVAL;

    SpawnActions fa;
    SpawnAttr sa;
    if (fa.error != 0) return fa.error;
    if (sa.error != 0) return sa.error;

    int rc = 0;
    if (!options.inheritInput &&
        (rc = posix_spawn_file_actions_addopen(&fa.actions, 0, "/dev/null", O_RDONLY, 0)) != 0)
        return rc;
    if (!options.outputPath.empty()) {
        if ((rc = posix_spawn_file_actions_addopen(&fa.actions, 1, options.outputPath.c_str(),
                                                   O_WRONLY | O_CREAT | O_TRUNC, 0600)) != 0 ||
            (rc = posix_spawn_file_actions_adddup2(&fa.actions, 1, 2)) != 0)
            return rc;
    } else if (options.discardOutput) {
        for (int fd : {1, 2})
            if ((rc = posix_spawn_file_actions_addopen(&fa.actions, fd, "/dev/null", O_WRONLY,
                                                       0)) != 0)
                return rc;
    }
    PipeEnds errorPipe;
    if (options.captureErrorTail) {
        // Both ends are close-on-exec here; the child's copy on descriptor 2 is not.
        if (::pipe2(errorPipe.fds, O_CLOEXEC) != 0) return errno;
        // Added after the output actions, and actions run in order, so with captureErrorTail
        // descriptor 2 ends up on the pipe even when outputPath or discardOutput redirected it.
        if ((rc = posix_spawn_file_actions_adddup2(&fa.actions, errorPipe.fds[1], 2)) != 0)
            return rc;
    }
    // No descriptor of the service (listening socket, database, log files) leaks into
    // a child that may outlive it.
    if ((rc = posix_spawn_file_actions_addclosefrom_np(&fa.actions, 3)) != 0) return rc;
    // The chdir comes after the opens, so a relative outputPath is opened from this process's
    // folder, not from workingFolder.
    if (!options.workingFolder.empty() && (rc = posix_spawn_file_actions_addchdir_np(
                                               &fa.actions, options.workingFolder.c_str())) != 0)
        return rc;

    // The service's threads may block, catch or ignore signals; the child starts clean.
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    if ((rc = posix_spawnattr_setsigmask(&sa.attr, &none)) != 0) return rc;
    if ((rc = posix_spawnattr_setsigdefault(&sa.attr, &all)) != 0) return rc;
    // Without these flags posix_spawn would ignore the mask and default set above.
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (options.ownProcessGroup) {
        // Group number 0: the child's own pid, set in the child before it runs the program.
        if ((rc = posix_spawnattr_setpgroup(&sa.attr, 0)) != 0) return rc;
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    if ((rc = posix_spawnattr_setflags(&sa.attr, flags)) != 0) return rc;

    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    // The pointers refer into args, which outlives the spawn call; the const_cast only fits the
    // argv type.
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    std::vector<char*> envp;
    if (!options.environment.empty()) {
        for (char** e = environ; *e; ++e) {
            const std::string_view entry(*e);
            // name keeps the '=', so an extra "PATH=/bin" replaces "PATH=/usr/bin" but not
            // "PATHEXT=x".
            const std::string_view name = entry.substr(0, entry.find('=') + 1);
            bool replaced = false;
            for (const std::string& extra : options.environment)
                replaced = replaced || std::string_view(extra).substr(0, name.size()) == name;
            if (!replaced) envp.push_back(*e);
        }
        for (const std::string& extra : options.environment)
            envp.push_back(const_cast<char*>(extra.c_str()));
        envp.push_back(nullptr);
    }
    // With no extra entries the child gets this process's environment unchanged.
    char** childEnvironment = envp.empty() ? environ : envp.data();

    pid_t pid = -1;
    // glibc reports a failed chdir or exec of the child as the spawn's own result.
    rc = options.searchPath
             ? posix_spawnp(&pid, argv[0], &fa.actions, &sa.attr, argv.data(), childEnvironment)
             : posix_spawn(&pid, argv[0], &fa.actions, &sa.attr, argv.data(), childEnvironment);
    // On failure nothing is stored, and errorPipe's destructor closes both pipe ends.
    if (rc != 0) return rc;
    m_pid = pid;
    m_ownGroup = options.ownProcessGroup;
    m_ended = false;
    m_status = 0;
    if (options.captureErrorTail) {
        ::close(errorPipe.fds[1]);
        errorPipe.fds[1] = -1;
        m_errorPipe = std::make_shared<ErrorPipe>();
        StartErrorReader(errorPipe.fds[0], m_errorPipe);
        // The read end now belongs to the reader thread or to StartErrorReader's fallback, which
        // closes it.
        errorPipe.fds[0] = -1;  // the reader closes it
    }
    return 0;
}

std::string CChildProcess::ErrorTail(std::chrono::milliseconds wait) {
    if (!m_errorPipe) return {};
    std::unique_lock<std::mutex> guard(m_errorPipe->lock);
    // On time-out the tail collected so far is returned.
    m_errorPipe->closed.wait_for(guard, wait, [this] { return m_errorPipe->done; });
    return m_errorPipe->tail;
}

std::chrono::milliseconds CChildProcess::RanFor() const {
    // Minus one millisecond when there is no pipe or it has not closed yet.
    if (!m_errorPipe) return std::chrono::milliseconds(-1);
    std::lock_guard<std::mutex> guard(m_errorPipe->lock);
    if (!m_errorPipe->done) return std::chrono::milliseconds(-1);
    return std::chrono::duration_cast<std::chrono::milliseconds>(m_errorPipe->closedAt -
                                                                 m_errorPipe->openedAt);
}

void CChildProcess::StartErrorReader(int fd, const std::shared_ptr<ErrorPipe>& pipe) {
    auto reader = [fd, pipe] {
        char buffer[1024];
        for (;;) {
            const ssize_t got = ::read(fd, buffer, sizeof(buffer));
            if (got < 0 && errno == EINTR) continue;
            // End of file or a read error other than EINTR ends the loop; the descriptor is then
            // closed and Finish marks the pipe done.
            if (got <= 0) break;
            pipe->Append(buffer, static_cast<size_t>(got));
            // The console (or the journal) still shows what the child said.
            for (ssize_t put = 0; put < got;) {
                const ssize_t n = ::write(2, buffer + put, static_cast<size_t>(got - put));
                if (n < 0 && errno == EINTR) continue;
                // If this process's standard error cannot be written, the rest of the chunk is
                // dropped but reading goes on, so the child never blocks on a full pipe.
                if (n <= 0) break;
                put += n;
            }
        }
        ::close(fd);
        pipe->Finish();
    };
    try {
        std::thread(reader).detach();
    } catch (const std::system_error&) {
        // Without a reader the child would block once the pipe is full: it loses its
        // standard error instead, and nothing is kept.
        ::close(fd);
        pipe->Finish();
    }
}

// Blocks until the child has ended without reaping it, then kills its group; a failed waitid skips
// the kill.
void CChildProcess::EndGroupBeforeReaping() {
    if (!m_ownGroup) return;
    siginfo_t info{};
    int r;
    // WNOWAIT: the ended child stays a zombie until the waitpid that follows.
    do {
        r = waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOWAIT);
    } while (r < 0 && errno == EINTR);
    if (r == 0) ::kill(-m_pid, SIGKILL);
}

bool CChildProcess::IsRunning() {
    if (m_pid <= 0 || m_ended) return false;
    if (m_ownGroup) {
        siginfo_t info{};
        int r;
        do {
            r = waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOHANG | WNOWAIT);
        } while (r < 0 && errno == EINTR);
        // si_pid stays 0 while the child has not ended.
        if (r == 0 && info.si_pid == 0) return true;
        if (r == 0) ::kill(-m_pid, SIGKILL);
    }
    int status = 0;
    pid_t r;
    do {
        r = waitpid(m_pid, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    // waitpid returns 0 while the child still runs.
    if (r == 0) return true;
    // r == pid: ended and now reaped; r < 0 (ECHILD): nothing left to wait for.
    m_ended = true;
    // A child reaped elsewhere (ECHILD) is recorded with status 0, which ExitCode reads as exit
    // code 0.
    m_status = r == m_pid ? status : 0;
    return false;
}

bool CChildProcess::WaitFor(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // Sleeps grow 2, 4, 8, 16, 32, then 50 ms each, never past the deadline.
    auto pause = std::chrono::milliseconds(2);
    while (IsRunning()) {
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
    return true;
}

int CChildProcess::Wait() {
    // Returns 0 at once for no child or one already reaped.
    if (m_pid <= 0 || m_ended) return 0;
    EndGroupBeforeReaping();
    int status = 0;
    while (waitpid(m_pid, &status, 0) < 0) {
        if (errno != EINTR) {
            int error = errno;
            // Even when waiting fails, the child counts as ended so later calls do not wait again.
            m_ended = true;
            m_status = 0;
            return error;
        }
    }
    m_ended = true;
    m_status = status;
    return 0;
}

int CChildProcess::ExitCode() const {
    if (WIFEXITED(m_status)) return WEXITSTATUS(m_status);
    // A child ended by SIGKILL (9) gives 137; a status that is neither an exit nor a signal gives
    // -1.
    if (WIFSIGNALED(m_status)) return 128 + WTERMSIG(m_status);
    return -1;
}

void CChildProcess::Kill() {
    // IsRunning reaps a child that has already ended, so only a running one is signalled.
    if (!IsRunning()) return;
    ::kill(m_ownGroup ? -m_pid : m_pid, SIGKILL);
    Wait();
}

void CChildProcess::Close() {
    // A running child goes to ReapWhenEnded; an ended one was just reaped by IsRunning.
    if (m_pid > 0 && IsRunning()) ReapWhenEnded(m_pid);
    m_pid = -1;
    m_ownGroup = false;
    m_ended = false;
    m_status = 0;
    m_errorPipe.reset();  // the reader keeps its own share until the pipe closes
}

int RunProgramAndWait(const std::vector<std::string>& args, const SpawnOptions& options,
                      int& exitStatus) {
    exitStatus = -1;
    CChildProcess child;
    if (int error = child.Spawn(args, options); error != 0) return error;
    if (int error = child.Wait(); error != 0) return error;
    // Read only after Wait succeeded, when the waitpid status is stored.
    exitStatus = child.ExitCode();
    return 0;
}

int RunProgramWithTimeout(const std::vector<std::string>& args, const SpawnOptions& options,
                          std::chrono::milliseconds timeout, const std::atomic<bool>* cancel,
                          int& exitStatus) {
    exitStatus = -1;
    CChildProcess child;
    if (int error = child.Spawn(args, options); error != 0) return error;
    // Short slices, so that a cancel is seen soon while the whole wait keeps its bound.
    constexpr std::chrono::milliseconds kSlice{100};
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // left can be zero or negative; WaitFor then checks the child once and returns at once.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (child.WaitFor(std::min(left, kSlice))) break;
        // Cancel is checked before the deadline, so a cancelled child gives ECANCELED even when
        // the time-out has also passed.
        if (cancel && cancel->load()) {
            // Kill signals the child, or its whole group, and reaps it before the error is
            // returned.
            child.Kill();
            return ECANCELED;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            child.Kill();
            return ETIMEDOUT;
        }
    }
    exitStatus = child.ExitCode();
    return 0;
}

}  // namespace platform
