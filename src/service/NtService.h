#pragma once
#include <mutex>
#include <string>
#include <vector>

#include "platform/Event.h"

namespace platform {
class CConsoleInput;
}

// The small service framework: runs the service's work under systemd (service mode) or
// in the foreground for diagnosis (console mode), and installs or removes the systemd
// unit. The program's own service derives from it and supplies OnStart and OnStop.
class CNtService {
public:
    // How -install and -remove reach systemd.
    struct ControlOptions {
        std::string unitFolder = "/etc/systemd/system";
        // systemctl is told about the unit (daemon-reload, enable, stop, disable) only for
        // the system's own unit folder: a unit in any other folder is not seen by systemd.
        bool useSystemctl = true;
        std::string systemctl = "systemctl";
    };
    // /etc/systemd/system and systemctl, or the folder named by KOVA_UNIT_DIR without systemctl.
    static ControlOptions ControlOptionsFromEnvironment();

    explicit CNtService(const std::string& serviceName);
    virtual ~CNtService();
    CNtService(const CNtService&) = delete;
    CNtService& operator=(const CNtService&) = delete;

    // False when the service cannot run; StartFailure() then says why in one line.
    // OnStop runs after a failed start too.
    virtual bool OnStart(int argc, char** argv) = 0;
    virtual void OnStop() = 0;
    virtual std::string StartFailure() const { return {}; }
    // What the running service is doing, for systemd's status ("listening on ...").
    virtual std::string RunningStatus() const { return {}; }
    // SIGHUP while running: read the settings again. Never runs before OnStart has
    // succeeded or after OnStop has begun.
    virtual void OnReload() {}

    // Writes the unit and enables it (automatic start); messages unless silent.
    void InstallService(const std::string& displayName, const std::string& description, bool silent,
                        bool automaticStart);
    // Stops and disables the service and removes its unit; messages unless silent.
    void RemoveService(const std::string& displayName, bool silent);
    // Service mode: runs until SIGTERM or SIGINT (or until the work signals the stop event);
    // systemd hears READY=1 only once the work has started. The exit status: 0 after a
    // stop, 1 when the start failed (with one line on standard error).
    int RunAsService();
    // Console mode: like service mode, and a line "x" on the console input stops too.
    int RunInConsole(int argc, char** argv);

    // Signalled when the service is to end; the server's threads wait on it.
    platform::CManualResetEvent& StopEvent() { return m_stopEvent; }
    void SignalStop() { m_stopEvent.Set(); }

    void SetControlOptions(ControlOptions options) { m_control = std::move(options); }
    // Arguments that the unit's ExecStart gives after the executable (e.g. -config PATH).
    void SetServiceArguments(std::vector<std::string> arguments) {
        m_serviceArguments = std::move(arguments);
    }
    // Console input and output (standard input and output unless a test says otherwise).
    void SetConsole(int inputFd, int outputFd) {
        m_consoleInput = inputFd;
        m_consoleOutput = outputFd;
    }

    const std::string& ServiceName() const { return m_serviceName; }
    std::string UnitPath() const;
    // The unit file as InstallService writes it.
    std::string BuildUnitFile(const std::string& executable, const std::string& displayName,
                              const std::string& description) const;

    static constexpr const char* kConsolePrompt = "To exit this program, press x and enter key.\n";
    // Only a line that is exactly "x" with its line end stops the console mode.
    static bool IsExitLine(const std::string& lineWithEnd);
    // One argument of a unit's ExecStart line, quoted and escaped for systemd.
    static std::string QuoteUnitArgument(const std::string& argument);

protected:
    // Shows an install or remove message; standard output by default.
    virtual void ShowMessage(const std::string& text);
    void Message(bool silent, const char* format, ...) __attribute__((format(printf, 3, 4)));
    // "<system text> (<error number>)" for an errno value.
    static std::string ErrorText(int error);

private:
    enum class SystemctlResult { Done, Failed, Missing };
    SystemctlResult RunSystemctl(const std::vector<std::string>& arguments, bool silent,
                                 bool reportFailure);
    void ReadConsole(platform::CConsoleInput& input);
    void OnSignal(int signo);
    // OnStart, and on failure the line on standard error, systemd's status and OnStop.
    bool StartWork(int argc, char** argv);
    void StopWork();

    std::string m_serviceName;
    platform::CManualResetEvent m_stopEvent;
    ControlOptions m_control;
    std::vector<std::string> m_serviceArguments;
    int m_consoleInput = 0;
    int m_consoleOutput = 1;
    // Reloads and the stop exclude each other; m_running is true between a successful
    // OnStart and the beginning of OnStop.
    std::mutex m_workLock;
    bool m_running = false;
};
