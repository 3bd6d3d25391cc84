#include "platform/CrashHandler.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/Paths.h"

namespace platform {

namespace {

// Everything the handler needs is prepared at installation: inside the handler only
// async-signal-safe calls run (open, write, close, backtrace after its warm-up).
char g_dumpPath[4096];
char g_appName[128];
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr size_t kAltStackSize = 64 * 1024;

void WriteText(int fd, const char* text) {
    size_t length = std::strlen(text);
    while (length > 0) {
        ssize_t n = ::write(fd, text, length);
        if (n <= 0) return;
        text += n;
        length -= static_cast<size_t>(n);
    }
}

// Decimal or hexadecimal text of a number without the formatting functions of stdio.
void WriteNumber(int fd, uintptr_t value, unsigned base) {
    char digits[32];
    int pos = sizeof(digits) - 1;
    digits[pos] = '\0';
    do {
        unsigned d = static_cast<unsigned>(value % base);
        digits[--pos] = static_cast<char>(d < 10 ? '0' + d : 'a' + d - 10);
        value /= base;
    } while (value != 0 && pos > 0);
    WriteText(fd, digits + pos);
}

const char* SignalName(int signo) {
    switch (signo) {
        case SIGSEGV:
            return "SIGSEGV";
        case SIGBUS:
            return "SIGBUS";
        case SIGILL:
            return "SIGILL";
        case SIGFPE:
            return "SIGFPE";
        case SIGABRT:
            return "SIGABRT";
        default:
            return "signal";
    }
}

void WriteDump(int signo, const siginfo_t* info) {
    // O_NOFOLLOW: the dump has a fixed name in a shared folder, so a planted symbolic
    // link must not make the service overwrite some other file.
    int fd = ::open(g_dumpPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    WriteText(fd, g_appName);
    WriteText(fd, " crashed: ");
    WriteText(fd, SignalName(signo));
    WriteText(fd, " (signal ");
    WriteNumber(fd, static_cast<uintptr_t>(signo), 10);
    WriteText(fd, ", code ");
    WriteNumber(fd, static_cast<uintptr_t>(static_cast<unsigned>(info ? info->si_code : 0)), 10);
    WriteText(fd, "), fault address 0x");
    WriteNumber(fd, reinterpret_cast<uintptr_t>(info ? info->si_addr : nullptr), 16);
    WriteText(fd, ", process ");
    WriteNumber(fd, static_cast<uintptr_t>(::getpid()), 10);
    WriteText(fd, ", time ");
    WriteNumber(fd, static_cast<uintptr_t>(::time(nullptr)), 10);
    WriteText(fd, "\nBacktrace:\n");
    void* frames[128];
    int count = ::backtrace(frames, 128);
    ::backtrace_symbols_fd(frames, count, fd);
    ::close(fd);
}

void OnFatalSignal(int signo, siginfo_t* info, void*) {
    int savedErrno = errno;
    WriteDump(signo, info);
    errno = savedErrno;
    // The handler was installed with SA_RESETHAND, so the default action is back: a fault
    // repeats when the handler returns, and a raised signal is delivered once it returns.
    ::signal(signo, SIG_DFL);
    ::raise(signo);
}

}  // namespace

void InstallCrashHandler(const char* appName) {
    std::strncpy(g_appName, appName, sizeof(g_appName) - 1);
    std::string path = TempFolder() + appName + ".dmp";
    std::strncpy(g_dumpPath, path.c_str(), sizeof(g_dumpPath) - 1);

    // The first backtrace() loads the unwinder, which is not safe inside a handler.
    void* warmUp[4];
    ::backtrace(warmUp, 4);

    // A stack overflow leaves no stack for the handler: give the calling thread a spare one
    // (other threads that may overflow take one each with InstallThreadCrashStack).
    InstallThreadCrashStack();

    struct sigaction action {};
    action.sa_sigaction = OnFatalSignal;
    action.sa_flags = SA_SIGINFO | SA_RESETHAND | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (int signo : kFatalSignals) ::sigaction(signo, &action, nullptr);
}

namespace {

// The spare stack of one thread: installed when made, taken out and freed at thread exit.
class ThreadCrashStack {
public:
    ThreadCrashStack() : m_memory(std::malloc(kAltStackSize)) {
        if (!m_memory) return;
        stack_t ss{};
        ss.ss_sp = m_memory;
        ss.ss_size = kAltStackSize;
        if (::sigaltstack(&ss, nullptr) != 0) {
            std::free(m_memory);
            m_memory = nullptr;
        }
    }
    ~ThreadCrashStack() {
        if (!m_memory) return;
        // Only our own stack is taken out; one that someone installed since stays.
        stack_t current{};
        if (::sigaltstack(nullptr, &current) == 0 && current.ss_sp == m_memory &&
            !(current.ss_flags & SS_ONSTACK)) {
            stack_t off{};
            off.ss_flags = SS_DISABLE;
            ::sigaltstack(&off, nullptr);
            std::free(m_memory);
        }
    }
    ThreadCrashStack(const ThreadCrashStack&) = delete;
    ThreadCrashStack& operator=(const ThreadCrashStack&) = delete;

private:
    void* m_memory;
};

}  // namespace

void InstallThreadCrashStack() { thread_local ThreadCrashStack stack; }

unsigned long CrashStackSize() { return kAltStackSize; }

const char* CrashDumpPath() { return g_dumpPath; }

}  // namespace platform
