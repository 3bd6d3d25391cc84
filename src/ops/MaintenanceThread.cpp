#include "ops/MaintenanceThread.h"

#include <algorithm>

#include "config/ServiceFolders.h"
#include "config/ServiceSettings.h"
#include "db/DbAccess.h"
#include "db/DbOpenScope.h"
#include "db/NodeRegistry.h"
#include "db/RejectedMail.h"
#include "log/ServiceLogs.h"
#include "ops/CampaignRemover.h"
#include "ops/CommandProc.h"
#include "ops/NodeHeartbeat.h"
#include "ops/SenderLauncher.h"
#include "platform/FileRemover.h"
#include "platform/LocalTime.h"

namespace SmtpServer {

namespace {
constexpr const char* kContext = "CAsioSmtprServer::RunMaintenance";
constexpr int kLeaveSeconds = 2;
}

CMaintenanceThread::CMaintenanceThread(MaintenanceParts parts, MaintenanceOptions options)
    : m_parts(std::move(parts)), m_options(std::move(options)) {}

CMaintenanceThread::~CMaintenanceThread() { Join(); }

bool CMaintenanceThread::Start(platform::CManualResetEvent& stopEvent) {
    if (m_thread.joinable()) return false;
    try {
        m_thread = std::thread([this, &stopEvent] { RunMaintenance(stopEvent); });
    } catch (const std::system_error& e) {
        m_parts.logs.SysErr().WriteText("CAsioSmtprServer::Start", e.what());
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
        if (!m_waitFailureLogged)
            m_parts.logs.SysErr().WriteSysError(kContext, commandEvent.LastError());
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
                    m_parts.logs.SysErr().WriteSysError(kContext, commandEvent.LastError());
                m_waitFailureLogged = true;
                commandEvent.Close();
                return stopEvent.WaitFor(m_options.failedWaitPause) ? WaitResult::Stop
                                                                    : WaitResult::Failed;
        }
    }
}

void CMaintenanceThread::RemoveOldEventData(CDbAccess& db, int keepDays) {
    try {
        CDbOpenScope open(db);
        db.RemoveOldEventLog(keepDays);
        // Refused input is kept as long as the events that reported it.
        RemoveRejectsBefore(db, platform::ToOleDate(platform::NowLocal()) - keepDays);
    } catch (const CDbError& e) {
        m_parts.logs.SysErr().LogComError("CAsioSmtprServer::RemoveOldEventData", e);
    }
}

void CMaintenanceThread::ForgetOldIntakeKeys(CDbAccess& db) {
    // A key refuses a second insert of its message while that message can still be queued
    // again: a commit retried within minutes, an upload or job file taken up after a restart.
    constexpr double kKeepDays = 2.0;
    try {
        CDbOpenScope open(db);
        db.QueueIntakeDeleteBefore(platform::ToOleDate(platform::NowLocal()) - kKeepDays);
    } catch (const CDbError& e) {
        m_parts.logs.SysErr().LogComError("CMaintenanceThread::ForgetOldIntakeKeys", e);
    }
}

void CMaintenanceThread::Housekeeping(CDbAccess& db, CCampaignRemover& remover) {
    // The retention settings are read now, so a reload takes effect at the next pass.
    const SmtpSettings settings = m_parts.settings.Smtp();
    CFileRemover().RemoveFiles(m_parts.folders.log, "*.log", settings.keepLogDay);
    remover.RemoveLogOfRelayCampaign(db);
    remover.RemoveCampaign(db);
    RemoveOldEventData(db, settings.eventKeepLogDay);
    ForgetOldIntakeKeys(db);
    ++m_housekeepingPasses;
}

// Other nodes see this one live by its heartbeat, and a command for it (or for every node)
// that kova-admin handed over on another machine reaches it here: only the local command
// event wakes the thread at once.
void CMaintenanceThread::BeatAndTakeCommands(CDbAccess& db, CCommandProc& commands,
                                             CSenderLauncher& launcher) {
    try {
        CDbOpenScope open(db);
        CNodeHeartbeat::Beat(db);
    } catch (const CDbError& e) {
        m_parts.logs.SysErr().LogComError("CMaintenanceThread::Beat", e);
    }
    commands.RunCommand(db, launcher);
}

void CMaintenanceThread::RunMaintenance(platform::CManualResetEvent& stopEvent) {
    CDbAccess db(m_options.database ? *m_options.database : m_parts.settings.Database());
    CCampaignRemover remover(m_parts.logs.SysErr(), m_parts.folders.campaign);
    CCommandProc commands(!m_options.commandEventName.empty() ? m_options.commandEventName
                                                              : m_parts.settings.CommandEventName(),
                          m_parts.logs.SysErr(), m_parts.reload, remover, m_parts.forgetCampaigns,
                          m_parts.folders.program);
    CSenderLauncher launcher(
        m_options.launcher ? *m_options.launcher
                           : SenderLauncherOptions::FromSettings(m_parts.settings, m_parts.folders),
        m_parts.logs);

    using Clock = std::chrono::steady_clock;
    Clock::time_point nextSenderPoll = Clock::now() + m_options.firstWait;
    Clock::time_point nextBeat = Clock::now() + m_options.nodeBeat;
    uint32_t idlePeriods = 0;
    for (;;) {
        const auto wait =
            std::max(Clock::duration::zero(), std::min(nextSenderPoll, nextBeat) - Clock::now());
        WaitResult result =
            WaitForWork(commands, stopEvent, std::chrono::ceil<std::chrono::milliseconds>(wait));
        if (result == WaitResult::Stop) break;
        // A pass that throws (memory, say) is logged and the loop goes on: the thread
        // must outlive any one pass.
        try {
            if (result == WaitResult::Command) {
                ++m_commandPasses;
                if (m_options.onCommandPass) m_options.onCommandPass();
                commands.RunCommand(db, launcher);
            } else if (result == WaitResult::Timeout) {
                if (Clock::now() >= nextBeat) {
                    nextBeat = Clock::now() + m_options.nodeBeat;
                    BeatAndTakeCommands(db, commands, launcher);
                }
                if (Clock::now() >= nextSenderPoll) {
                    nextSenderPoll = Clock::now() + m_options.idleWait;
                    m_idlePeriods = ++idlePeriods;
                    launcher.RunSenders(db);
                    if (m_options.housekeepingEvery > 0 &&
                        idlePeriods % m_options.housekeepingEvery == 0)
                        Housekeeping(db, remover);
                }
            }
        } catch (const std::exception& e) {
            m_parts.logs.SysErr().WriteText(kContext, e.what());
        }
    }
    launcher.StopAllSenders();
    // A few seconds at most: a stop must not wait for a database that does not answer; the
    // heartbeat then runs out by itself.
    try {
        db.Open(kLeaveSeconds, kLeaveSeconds);
        noderegistry::Leave(db);
    } catch (const CDbError& e) {
        m_parts.logs.SysErr().LogComError("CMaintenanceThread::Leave", e);
    }
    db.Close();
    // The command event this service made goes with it; one found at start stays.
    commands.CommandEvent().RemoveIfCreated();
    m_ended = true;
}

}  // namespace SmtpServer
