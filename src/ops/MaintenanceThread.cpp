#include "ops/MaintenanceThread.h"

#include <algorithm>

#include "config/AppConfig.h"
#include "config/SettingNames.h"
#include "db/DbAccess.h"
#include "ops/CampaignRemover.h"
#include "platform/FileRemover.h"

namespace SmtpServer {

namespace {
constexpr const char* kContext = "CAsioSmtprServer::RunMaintenance";
}

CMaintenanceThread::CMaintenanceThread(MaintenanceOptions options)
    : m_options(std::move(options)) {}

CMaintenanceThread::~CMaintenanceThread() { Join(); }

bool CMaintenanceThread::Start(platform::CManualResetEvent& stopEvent) {
    if (m_thread.joinable()) return false;
    try {
        m_thread = std::thread([this, &stopEvent] { RunMaintenance(stopEvent); });
    } catch (const std::system_error& e) {
        SysErrLog()->WriteText("CAsioSmtprServer::Start", e.what());
        return false;
    }
    return true;
}

void CMaintenanceThread::Join() {
    if (m_thread.joinable()) m_thread.join();
}

CMaintenanceThread::WaitResult CMaintenanceThread::WaitForWork(
    CCommandProc& commands, platform::CManualResetEvent& stopEvent,
    std::chrono::milliseconds timeout) {
    platform::CNamedSemaphore& commandEvent = commands.CommandEvent();
    if (!commandEvent.IsOpen() && !commandEvent.Create(commands.EventName())) {
        // Without a command event the front end cannot reach the service, but sender
        // polls and housekeeping go on: wait on the stop event alone and try again at
        // the next wait.
        if (!m_waitFailureLogged) SysErrLog()->WriteSysError(kContext, commandEvent.LastError());
        m_waitFailureLogged = true;
        return stopEvent.WaitFor(timeout) ? WaitResult::Stop : WaitResult::Timeout;
    }

    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (stopEvent.IsSet()) return WaitResult::Stop;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return WaitResult::Timeout;
        auto slice =
            std::min<std::chrono::steady_clock::duration>(m_options.stopSlice, deadline - now);
        switch (commandEvent.WaitAndDrain(std::chrono::ceil<std::chrono::milliseconds>(slice))) {
            case platform::CNamedSemaphore::WaitResult::Signalled:
                m_waitFailureLogged = false;
                // Both set: the stop wins, as the first of the waited objects.
                return stopEvent.IsSet() ? WaitResult::Stop : WaitResult::Command;
            case platform::CNamedSemaphore::WaitResult::TimedOut:
                continue;
            case platform::CNamedSemaphore::WaitResult::Failed:
                // Never retry a broken wait at once: log it once, pause (still watching the
                // stop event) and build the command event anew at the next wait.
                if (!m_waitFailureLogged)
                    SysErrLog()->WriteSysError(kContext, commandEvent.LastError());
                m_waitFailureLogged = true;
                commandEvent.Close();
                return stopEvent.WaitFor(m_options.failedWaitPause) ? WaitResult::Stop
                                                                    : WaitResult::Failed;
        }
    }
}

void CMaintenanceThread::RemoveOldEventData(CDbAccess& db, int keepDays) {
    try {
        db.Open();
        db.RemoveOldEventLog(keepDays);
        db.Close();
    } catch (const CDbError& e) {
        SysErrLog()->LogComError("CAsioSmtprServer::RemoveOldEventData", e);
        db.Close();
    }
}

void CMaintenanceThread::Housekeeping(CDbAccess& db) {
    CAppConfig* config = CAppConfig::GetInstance();
    // The retention settings are read now, so a reload takes effect at the next pass.
    CFileRemover().RemoveFiles(config->GetLogFolder(), "*.log", config->GetKeepLogDay());
    CCampaignRemover remover;
    remover.RemoveLogOfRelayCampaign(db);
    remover.RemoveCampaign(db);
    RemoveOldEventData(db, config->GetEventKeepLogDay());
    ++m_housekeepingPasses;
}

void CMaintenanceThread::RunMaintenance(platform::CManualResetEvent& stopEvent) {
    CAppConfig* config = CAppConfig::GetInstance();
    CDbAccess db(m_options.connectionString.empty() ? config->GetConnString()
                                                    : m_options.connectionString);
    CCommandProc commands(!m_options.commandEventName.empty() ? m_options.commandEventName
                                                              : config->GetCommandEventName(),
                          m_options.campaigns);
    CSenderLauncher launcher(m_options.launcher ? *m_options.launcher
                                                : SenderLauncherOptions::FromConfig());

    std::chrono::milliseconds waitTime = m_options.firstWait;
    uint32_t idlePeriods = 0;
    for (;;) {
        WaitResult result = WaitForWork(commands, stopEvent, waitTime);
        waitTime = m_options.idleWait;
        if (result == WaitResult::Stop) break;
        // A pass that throws (memory, say) is logged and the loop goes on: the thread
        // must outlive any one pass.
        try {
            if (result == WaitResult::Command) {
                ++m_commandPasses;
                if (m_options.onCommandPass) m_options.onCommandPass();
                commands.RunCommand(db, launcher);
            } else if (result == WaitResult::Timeout) {
                m_idlePeriods = ++idlePeriods;
                launcher.RunSenders(db);
                if (m_options.housekeepingEvery > 0 &&
                    idlePeriods % m_options.housekeepingEvery == 0)
                    Housekeeping(db);
            }
        } catch (const std::exception& e) {
            SysErrLog()->WriteText(kContext, e.what());
        }
    }
    launcher.StopAllSenders();
    // The command event this service made goes with it; one found at start stays.
    commands.CommandEvent().RemoveIfCreated();
    m_ended = true;
}

}  // namespace SmtpServer
