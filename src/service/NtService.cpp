/*
 * Implements the service framework on Linux: both run modes call the derived class's OnStart, wait
 * on the manual-reset stop event, then call OnStop, telling systemd about readiness and status
 * through notify messages. A signal watcher turns a reload signal into OnReload under m_workLock
 * and any other signal into the stop event; m_running keeps reloads out before a successful start
 * and after the stop begins. Install and remove write or delete a unit file in the configured
 * folder and drive systemctl as a child process only when useSystemctl is set. Operator messages
 * go through Message, which a derived class can redirect by overriding ShowMessage.
 */
#include "service/NtService.h"

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "platform/ChildProcess.h"
#include "platform/ConsoleInput.h"
#include "platform/ExclusiveFile.h"
#include "platform/Paths.h"
#include "platform/ServiceManagerNotify.h"
#include "platform/StopSignals.h"

namespace {
// The constructor cuts longer service names to this length, which also bounds the unit path built
// from the name.
constexpr size_t kMaxServiceName = 127;
// Message formats into a buffer of this size, so text beyond 511 characters is cut off.
constexpr size_t kMessageBuffer = 512;
// The limit handed to ReadLine for one console line.
constexpr size_t kConsoleReadChars = 256;
}  // namespace

// KOVA_UNIT_DIR, when set and not empty, moves the unit into that folder and turns systemctl off;
// an empty value counts as unset.
CNtService::ControlOptions CNtService::ControlOptionsFromEnvironment() {
    ControlOptions options;
    const char* folder = std::getenv("KOVA_UNIT_DIR");
    if (folder && *folder) {
        options.unitFolder = folder;
        options.useSystemctl = false;
    }
    return options;
}

// Control options are read from the environment once, here; SetControlOptions can replace them
// afterwards.
CNtService::CNtService(const std::string& serviceName)
    : m_serviceName(serviceName.substr(0, kMaxServiceName)),
      m_control(ControlOptionsFromEnvironment()) {}

CNtService::~CNtService() = default;

// E.g. the default folder and the name kovaziruzo4 give /etc/systemd/system/kovaziruzo4.service.
std::string CNtService::UnitPath() const {
    return m_control.unitFolder + "/" + m_serviceName + ".service";
}

void CNtService::ShowMessage(const std::string& text) {
    // Flushes after each message so the text is out before a child process such as systemctl
    // writes to the same output.
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

void CNtService::Message(bool silent, const char* format, ...) {
    // A silent call returns before any formatting.
    if (silent) return;
    char buffer[kMessageBuffer];
    va_list args;
    va_start(args, format);
    // vsnprintf always terminates the buffer, cutting text longer than kMessageBuffer - 1
    // characters.
    std::vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    ShowMessage(buffer);
}

std::string CNtService::ErrorText(int error) {
    // E.g. ENOENT gives the system's text for it followed by " (2)".
    return platform::SystemErrorText(error) + " (" + std::to_string(error) + ")";
}

// Doubles % and $ so systemd expands neither specifiers nor variables, backslash-escapes
// backslashes and double quotes, and wraps the result in double quotes when it holds a blank, tab,
// single quote, semicolon, backslash or double quote. E.g. /opt/my dir/a%b becomes "/opt/my
// dir/a%%b".
std::string CNtService::QuoteUnitArgument(const std::string& argument) {
    // An empty argument becomes "" so it still counts as one argument on the line.
    bool needsQuotes = argument.empty();
    std::string escaped;
    for (char c : argument) {
        switch (c) {
            case '%':  // systemd specifiers
                escaped += "%%";
                break;
            case '$':  // environment variable expansion
                escaped += "$$";
                break;
            case '\\':
                escaped += "\\\\";
                needsQuotes = true;
                break;
            case '"':
                escaped += "\\\"";
                needsQuotes = true;
                break;
            case ' ':
            case '\t':
            case '\'':
            case ';':
                escaped += c;
                needsQuotes = true;
                break;
            default:
                escaped += c;
        }
    }
    return needsQuotes ? "\"" + escaped + "\"" : escaped;
}

// ExecStart is the quoted executable followed by each stored service argument; QuoteUnitArgument
// leaves line breaks as they are, so the caller must have refused them already.
std::string CNtService::BuildUnitFile(const std::string& executable, const std::string& displayName,
                                      const std::string& description) const {
    std::string execStart = QuoteUnitArgument(executable);
    for (const std::string& argument : m_serviceArguments)
        execStart += " " + QuoteUnitArgument(argument);
    // Type=notify: the service reports READY=1 and STOPPING=1 itself. A failed start or a
    // crash is restarted after 60 s, as the service's recovery actions always did.
    std::string unit = "[Unit]\n";
    unit += "Description=" + displayName + " - " + description + "\n";
    unit += "After=network-online.target\n";
    unit += "Wants=network-online.target\n\n";
    unit += "[Service]\n";
    unit += "Type=notify\n";
    unit += "ExecStart=" + execStart + "\n";
    // systemctl reload: the service reads its SMTP settings again on SIGHUP.
    unit += "ExecReload=/bin/kill -HUP $MAINPID\n";
    // A stop takes at most about 22 s for the clients waiting for their answer and 30 s for
    // the senders; systemd's kill comes well after that.
    unit += "TimeoutStopSec=90\n";
    unit += "Restart=on-failure\n";
    unit += "RestartSec=60\n";
    // Well above the receiver's connection limit (MaxConnections, 2,000 by default), with
    // room for the database connections, message stores and logs.
    unit += "LimitNOFILE=65536\n\n";
    // WantedBy names multi-user.target, the target that systemctl enable links the unit into.
    unit += "[Install]\n";
    unit += "WantedBy=multi-user.target\n";
    return unit;
}

// Missing means systemctl could not be run at all, Failed a non-zero exit status, Done success.
// silent discards systemctl's output and these messages; reportFailure controls only the
// exit-status message.
CNtService::SystemctlResult CNtService::RunSystemctl(const std::vector<std::string>& arguments,
                                                     bool silent, bool reportFailure) {
    // argv[0] is the configured systemctl name, so ControlOptions can name another program.
    std::vector<std::string> argv{m_control.systemctl};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    // systemctl is looked up in PATH and keeps the terminal, so that it can ask for a password.
    platform::SpawnOptions options;
    options.searchPath = true;
    options.inheritInput = true;
    options.discardOutput = silent;
    int exitStatus = 0;
    // The spawn error is checked first; when it is non-zero, exitStatus is not looked at.
    int error = platform::RunProgramAndWait(argv, options, exitStatus);
    if (error != 0) {
        Message(silent, "systemctl cannot be run - %s\nsystemd was not told about %s.\n",
                ErrorText(error).c_str(), UnitPath().c_str());
        return SystemctlResult::Missing;
    }
    if (exitStatus != 0) {
        // arguments[0], the subcommand, names the failed step, so arguments must not be empty.
        if (reportFailure)
            Message(silent, "systemctl %s failed (exit status %d)\n", arguments[0].c_str(),
                    exitStatus);
        return SystemctlResult::Failed;
    }
    return SystemctlResult::Done;
}

// Returns at the first failure: no executable path, an unreachable unit folder, a line break in
// the executable or an argument, or a unit file that CreateNewFile cannot create. Only after the
// file is written is systemd told, through daemon-reload and, for automatic start, enable.
void CNtService::InstallService(const std::string& displayName, const std::string& description,
                                bool silent, bool automaticStart) {
    std::string executable = platform::ExecutablePath();
    // An empty executable path ends the install without a message.
    if (executable.empty()) return;
    if (int error = platform::FileExists(m_control.unitFolder); error != 0) {
        Message(silent, "OpenSCManager failed - %s\n", ErrorText(error).c_str());
        return;
    }
    // A line break inside a path would end the unit's line and let the rest be read as settings.
    auto hasLineBreak = [](const std::string& text) {
        return text.find_first_of("\r\n") != std::string::npos;
    };
    bool unsafe = hasLineBreak(executable);
    for (const std::string& argument : m_serviceArguments)
        unsafe = unsafe || hasLineBreak(argument);
    if (unsafe) {
        Message(silent, "CreateService failed - %s\n", ErrorText(EINVAL).c_str());
        return;
    }
    std::string unit = BuildUnitFile(executable, displayName, description);
    // Mode 0644 lets any user read the unit and only its owner write it.
    if (int error = platform::CreateNewFile(UnitPath(), unit, 0644); error != 0) {
        Message(silent, "CreateService failed - %s\n", ErrorText(error).c_str());
        return;
    }
    Message(silent, "%s installed.\n", displayName.c_str());
    // With systemctl off, the unit is only written and systemd is not told.
    if (!m_control.useSystemctl) return;
    // Enable is skipped only when systemctl cannot be run at all; a daemon-reload that fails still
    // goes on to enable.
    if (RunSystemctl({"daemon-reload"}, silent, true) == SystemctlResult::Missing) return;
    if (automaticStart)
        RunSystemctl({"enable", "--quiet", m_serviceName + ".service"}, silent, true);
}

// Checks the unit folder and the unit file first and changes nothing when either is missing. With
// systemctl, a running unit is stopped, a second is-active decides the message, and the unit is
// then disabled. The file is removed whatever those steps gave; daemon-reload follows only when
// systemctl could be run.
void CNtService::RemoveService(const std::string& displayName, bool silent) {
    if (int error = platform::FileExists(m_control.unitFolder); error != 0) {
        Message(silent, "OpenSCManager failed - %s\n", ErrorText(error).c_str());
        return;
    }
    if (int error = platform::FileExists(UnitPath()); error != 0) {
        Message(silent, "OpenService failed - %s\n", ErrorText(error).c_str());
        return;
    }
    const std::string unitName = m_serviceName + ".service";
    bool systemctlAvailable = m_control.useSystemctl;
    if (systemctlAvailable) {
        // Only a running service is stopped and reported; "systemctl stop" waits for the end.
        SystemctlResult active = RunSystemctl({"is-active", "--quiet", unitName}, true, false);
        if (active == SystemctlResult::Missing) {
            Message(silent, "systemctl cannot be run - the service was not stopped or disabled.\n");
            // Once systemctl is found missing, disable and the final daemon-reload are skipped
            // too.
            systemctlAvailable = false;
        } else if (active == SystemctlResult::Done) {
            // A failed stop is not reported here; the second is-active decides which message is
            // shown.
            RunSystemctl({"stop", unitName}, silent, false);
            bool stillActive = RunSystemctl({"is-active", "--quiet", unitName}, true, false) ==
                               SystemctlResult::Done;
            Message(silent, stillActive ? "\n%s failed to stop.\n" : "\n%s stopped.\n",
                    displayName.c_str());
        }
        // Disable runs for an inactive unit too, so a unit that is enabled but stopped is also
        // unlinked.
        if (systemctlAvailable) RunSystemctl({"disable", "--quiet", unitName}, silent, true);
    }
    if (int error = platform::RemoveFile(UnitPath()); error != 0) {
        Message(silent, "DeleteService failed - %s\n", ErrorText(error).c_str());
        return;
    }
    Message(silent, "%s removed.\n", displayName.c_str());
    if (systemctlAvailable) RunSystemctl({"daemon-reload"}, silent, true);
}

// Any signal that is not a reload signal only sets the stop event. A reload takes m_workLock and
// is dropped while m_running is false, so it never runs before the start has finished or during
// OnStop; afterwards systemd gets the new running status.
void CNtService::OnSignal(int signo) {
    if (!platform::IsReloadSignal(signo)) {
        SignalStop();
        return;
    }
    std::lock_guard<std::mutex> lock(m_workLock);
    if (!m_running) return;
    OnReload();
    const std::string status = "STATUS=" + RunningStatus();
    platform::NotifyServiceManager(status.c_str());
}

bool CNtService::StartWork(int argc, char** argv) {
    if (OnStart(argc, argv)) {
        // m_running is set under the lock only after OnStart has succeeded, so a SIGHUP during the
        // start is ignored rather than reaching OnReload before the work is up.
        std::lock_guard<std::mutex> lock(m_workLock);
        m_running = true;
        return true;
    }
    // One line that systemd puts in the journal and a console shows; the unit's
    // Restart=on-failure tries again on the non-zero exit status.
    const std::string line = m_serviceName + ": cannot start: " + StartFailure() + "\n";
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
    const std::string status = "STATUS=cannot start: " + StartFailure();
    platform::NotifyServiceManager(status.c_str());
    // OnStop follows a failed start, as the header promises, so the derived class can release what
    // OnStart built; m_running was never set, so no reload can run meanwhile.
    OnStop();
    return false;
}

// Clearing m_running before OnStop makes a later reload return at once. A reload already running
// finishes first, because taking the lock waits for it.
void CNtService::StopWork() {
    {
        std::lock_guard<std::mutex> lock(m_workLock);
        m_running = false;
    }
    OnStop();
}

int CNtService::RunAsService() {
    // Resetting the event first keeps a stop left over from an earlier run from ending this one at
    // once. The watcher is a local, so signals keep being handled until StopWork has returned.
    m_stopEvent.Reset();
    platform::CStopSignalWatcher signals([this](int signo) { OnSignal(signo); });
    if (!StartWork(0, nullptr)) return 1;
    // Ready only now: the listener accepts and the settings are loaded.
    const std::string ready = "READY=1\nSTATUS=" + RunningStatus();
    platform::NotifyServiceManager(ready.c_str());
    // Waits in one-second slices until the stop event is set.
    while (!m_stopEvent.WaitFor(std::chrono::milliseconds(1000))) {
    }
    // STOPPING=1 goes out before StopWork, so systemd knows the shutdown has begun while OnStop
    // may still take time.
    platform::NotifyServiceManager(
        "STOPPING=1\nSTATUS=stopping: answering waiting clients, storing queued mail");
    StopWork();
    return 0;
}

bool CNtService::IsExitLine(const std::string& lineWithEnd) {
    // E.g. "x\n" and "x\r\n" stop; "X\n", " x\n" and "x" without a line end do not.
    return lineWithEnd == "x\n" || lineWithEnd == "x\r\n";
}

// Prompts, then reads one line at a time until the input is cancelled or ends, or an exit line
// sets the stop event; any other line just brings the prompt again.
void CNtService::ReadConsole(platform::CConsoleInput& input) {
    for (;;) {
        platform::WriteConsoleText(kConsolePrompt, m_consoleOutput);
        std::string line;
        switch (input.ReadLine(line, kConsoleReadChars)) {
            case platform::CConsoleInput::Result::Cancelled:
                // RunInConsole cancels the input once the stop event is set; returning here lets
                // its join finish.
                return;
            case platform::CConsoleInput::Result::End:
                // Nothing more can be typed: keep running until a signal instead of spinning.
                platform::WriteConsoleText(
                    "The console input has ended; stop this program with Ctrl+C or SIGTERM.\n",
                    m_consoleOutput);
                return;
            case platform::CConsoleInput::Result::Line:
                if (IsExitLine(line)) {
                    SignalStop();
                    return;
                }
                break;
        }
    }
}

// Runs the work with the given arguments, reads the console on a second thread and waits for the
// stop event, which an exit line or a signal sets. The input is cancelled and the reader joined
// before StopWork, so no console line is handled during OnStop.
int CNtService::RunInConsole(int argc, char** argv) {
    m_stopEvent.Reset();
    platform::CStopSignalWatcher signals([this](int signo) { OnSignal(signo); });
    if (!StartWork(argc, argv)) return 1;
    // The reader thread uses input by reference; input outlives the thread, since the thread is
    // joined before input goes out of scope.
    platform::CConsoleInput input(m_consoleInput);
    std::thread console([this, &input] { ReadConsole(input); });
    m_stopEvent.Wait();
    input.Cancel();
    console.join();
    StopWork();
    return 0;
}
