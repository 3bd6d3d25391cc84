#pragma once
// A real child process for the service tests: arguments, extra environment, a pipe to its
// standard input and one from its standard output. No core files are written for it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/TestFiles.h"

extern char** environ;

namespace testsupport {

class ChildProcess {
public:
    ChildProcess() = default;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess() {
        if (m_pid > 0 && !m_status) {
            ::kill(m_pid, SIGKILL);
            Wait(std::chrono::seconds(10));
        }
        CloseStdin();
        if (m_out >= 0) ::close(m_out);
    }

    // env: NAME -> value added to (or replacing in) this process's environment; an empty
    // optional removes the name.
    bool Start(const std::vector<std::string>& argv,
               const std::map<std::string, std::optional<std::string>>& env = {}) {
        std::vector<std::string> envStrings;
        for (char** e = environ; *e; ++e) {
            std::string entry = *e;
            std::string name = entry.substr(0, entry.find('='));
            if (env.count(name) == 0) envStrings.push_back(entry);
        }
        for (const auto& [name, value] : env)
            if (value) envStrings.push_back(name + "=" + *value);
        std::vector<char*> args, envp;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        for (const auto& e : envStrings) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);

        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return false;
        m_pid = ::fork();
        if (m_pid < 0) return false;
        if (m_pid == 0) {
            rlimit noCore{0, 0};
            ::setrlimit(RLIMIT_CORE, &noCore);
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::execve(args[0], args.data(), envp.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        m_in = in[1];
        m_out = out[0];
        return true;
    }

    bool WriteStdin(const std::string& text) {
        return m_in >= 0 &&
               ::write(m_in, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }
    void CloseStdin() {
        if (m_in >= 0) ::close(m_in);
        m_in = -1;
    }

    // Reads standard output until it holds `text` at least `count` times (or it ends, or
    // the generous safety limit passes); returns whether it got there.
    bool ReadUntil(const std::string& text, int count = 1,
                   std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (Occurrences(text) < count) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || m_out < 0) return false;
            pollfd fd{m_out, POLLIN, 0};
            if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
            char buffer[4096];
            ssize_t n = ::read(m_out, buffer, sizeof(buffer));
            if (n <= 0) return Occurrences(text) >= count;
            m_output.append(buffer, static_cast<size_t>(n));
        }
        return true;
    }
    // Everything the child wrote until it closed its standard output.
    const std::string& ReadAll(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (m_out >= 0 && std::chrono::steady_clock::now() < deadline) {
            pollfd fd{m_out, POLLIN, 0};
            if (::poll(&fd, 1, 100) <= 0) continue;
            char buffer[4096];
            ssize_t n = ::read(m_out, buffer, sizeof(buffer));
            if (n <= 0) break;
            m_output.append(buffer, static_cast<size_t>(n));
        }
        return m_output;
    }
    const std::string& Output() const { return m_output; }

    // Waits for the end of the child; the raw wait status, or none within the limit.
    std::optional<int> Wait(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        if (m_status) return m_status;
        auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            int status = 0;
            pid_t r = ::waitpid(m_pid, &status, WNOHANG);
            if (r == m_pid) {
                m_status = status;
                return m_status;
            }
            if (r < 0 || std::chrono::steady_clock::now() > deadline) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    // True while the child has not ended.
    bool Running() {
        if (m_status) return false;
        int status = 0;
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_status = status;
            return false;
        }
        return true;
    }
    void Signal(int signo) { ::kill(m_pid, signo); }
    pid_t Pid() const { return m_pid; }

private:
    int Occurrences(const std::string& text) const {
        int n = 0;
        for (size_t pos = m_output.find(text); pos != std::string::npos;
             pos = m_output.find(text, pos + text.size()))
            ++n;
        return n;
    }

    pid_t m_pid = -1;
    int m_in = -1;
    int m_out = -1;
    std::string m_output;
    std::optional<int> m_status;
};

struct RunResult {
    int exitCode = -1;  // -1 when it did not exit normally
    std::string output;
};

// Runs a program to its end with standard input closed.
inline RunResult RunToEnd(const std::vector<std::string>& argv,
                          const std::map<std::string, std::optional<std::string>>& env = {}) {
    ChildProcess child;
    RunResult result;
    if (!child.Start(argv, env)) return result;
    child.CloseStdin();
    result.output = child.ReadAll();
    auto status = child.Wait();
    if (status && WIFEXITED(*status)) result.exitCode = WEXITSTATUS(*status);
    return result;
}

// Gone, or a zombie left for its new parent to reap: either way it runs no more. A killed
// process ends once the signal is delivered, so this waits (up to a minute) for that.
inline bool ProcessEnded(const std::string& pid) {
    auto ended = [&pid] {
        std::ifstream status("/proc/" + pid + "/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("State:", 0) == 0) return line.find('Z') != std::string::npos;
        return true;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!ended() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return ended();
}

}  // namespace testsupport
