#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "ops/CommandProc.h"
#include "ops/SenderLauncher.h"
#include "platform/Event.h"

class CCampaignCache;
class CDbAccess;
class CServiceLogs;
class CServiceSettings;
class CSettingsReload;
struct CServiceFolders;

namespace SmtpServer {

// Timing and names of the maintenance thread; tests shorten the intervals.
struct MaintenanceOptions {
    std::chrono::milliseconds firstWait{5000};  // until the first sender poll
    std::chrono::milliseconds idleWait{30000};  // every later idle wait
    uint32_t housekeepingEvery = 360;           // idle waits between housekeeping passes
    // Between heartbeats of this node, each with a look for commands handed over elsewhere.
    std::chrono::milliseconds nodeBeat{5000};
    // The command event is a named semaphore and the stop event lives in this process:
    // the wait takes the semaphore in slices of this length and looks at the stop event
    // between them, so a stop is seen within one slice.
    std::chrono::milliseconds stopSlice{200};
    // Pause after a failed wait, so that a broken command event never spins the processor.
    std::chrono::milliseconds failedWaitPause{1000};
    // Empty: the settings' command event; a service run by tests names its own so that
    // parallel runs never share one.
    std::string commandEventName;
    std::optional<CDbTarget> database;              // empty: the settings' database
    std::optional<SenderLauncherOptions> launcher;  // empty: from the settings
    // Called at the start of every command pass (tests use it to signal during a pass).
    std::function<void()> onCommandPass;
};

// What the maintenance thread works with; the service owns all of it.
struct MaintenanceParts {
    CServiceLogs& logs;
    const CServiceSettings& settings;
    const CServiceFolders& folders;
    CSettingsReload& reload;
    // Empties the relay's campaign cache after campaigns were removed.
    std::function<void()> forgetCampaigns;
};

// The service's clock and its link to the front end: runs the command queue when the
// command event is signalled, renews the node's heartbeat and looks for commands every
// nodeBeat, polls the sender launcher after every idle wait, runs
// housekeeping every housekeepingEvery-th idle wait, and asks every running sender to
// stop when the stop event is set.
//
// The server calls Start(stopEvent) once it is ready to accept, and at stop sets the
// stop event and calls Join; the thread ends when its current pass has finished.
class CMaintenanceThread {
public:
    explicit CMaintenanceThread(MaintenanceParts parts, MaintenanceOptions options = {});
    ~CMaintenanceThread();  // joins; the stop event must have been set
    CMaintenanceThread(const CMaintenanceThread&) = delete;
    CMaintenanceThread& operator=(const CMaintenanceThread&) = delete;

    bool Start(platform::CManualResetEvent& stopEvent);
    void Join();

    // The thread body; runs on the calling thread until the stop event is set.
    void RunMaintenance(platform::CManualResetEvent& stopEvent);

    // Counters, for tests and diagnostics.
    uint32_t IdlePeriods() const { return m_idlePeriods; }
    uint32_t CommandPasses() const { return m_commandPasses; }
    uint32_t HousekeepingPasses() const { return m_housekeepingPasses; }
    bool Ended() const { return m_ended; }

private:
    enum class WaitResult { Stop, Command, Timeout, Failed };
    void BeatAndTakeCommands(CDbAccess& db, CCommandProc& commands, CSenderLauncher& launcher);

    WaitResult WaitForWork(CCommandProc& commands, platform::CManualResetEvent& stopEvent,
                           std::chrono::milliseconds timeout);
    void Housekeeping(CDbAccess& db, CCampaignRemover& remover);
    void RemoveOldEventData(CDbAccess& db, int keepDays);
    void ForgetOldIntakeKeys(CDbAccess& db);

    MaintenanceParts m_parts;
    MaintenanceOptions m_options;
    std::thread m_thread;
    std::atomic<uint32_t> m_idlePeriods{0};
    std::atomic<uint32_t> m_commandPasses{0};
    std::atomic<uint32_t> m_housekeepingPasses{0};
    std::atomic<bool> m_ended{false};
    bool m_waitFailureLogged = false;
};

}  // namespace SmtpServer
