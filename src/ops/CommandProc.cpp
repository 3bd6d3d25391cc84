/*
 * Carries out the commands queued in the database. The constructor creates the command event.
 * RunCommand opens the database for one pass, reads the pending rows, hands each name and first
 * parameter to Execute, then marks the row finished. Execute dispatches on the exact name and
 * records any other name as an invalid command.
 */
#include "ops/CommandProc.h"

#include "db/DbAccess.h"
#include "db/DbOpenScope.h"
#include "log/LogFile.h"
#include "ops/CampaignRemover.h"
#include "ops/OpsEvents.h"
#include "ops/SenderLauncher.h"
#include "ops/SettingsReload.h"

// A failed event creation is only logged; the object is still built, and CreateCommandEvent can be
// called again.
CCommandProc::CCommandProc(std::string eventName, CLogFile& sysErr, CSettingsReload& reload,
                           CCampaignRemover& remover, std::function<void()> forgetCampaigns,
                           std::string ownerOf)
    : m_eventName(std::move(eventName)),
      m_ownerOf(std::move(ownerOf)),
      m_sysErr(sysErr),
      m_reload(reload),
      m_remover(remover),
      m_forgetCampaigns(std::move(forgetCampaigns)) {
    CreateCommandEvent();
}

// On failure both the system error and a text naming the event are logged before returning false.
bool CCommandProc::CreateCommandEvent() {
    if (m_event.Create(m_eventName, 0, m_ownerOf)) return true;
    m_sysErr.WriteSysError("CCommandProc::CreateCommandEvent", m_event.LastError());
    m_sysErr.WriteText(
        "CCommandProc::CreateCommandEvent",
        platform::CNamedSemaphore::ErrorText(m_eventName, m_event.LastError()).c_str());
    return false;
}

// A linear, case-sensitive search of kCommandNames.
bool CCommandProc::IsKnownCommand(const std::string& name) {
    for (const char* known : kCommandNames)
        if (name == known) return true;
    return false;
}

void CCommandProc::Execute(CDbAccess& db, CSenderLauncher& launcher, const std::string& name,
                           const std::string& param1) {
    // Names compare exactly: "smtp_set_config" is not a command.
    if (name == "SMTP_SET_CONFIG") {
        m_reload.Reload(db, name);
    } else if (name == "SMTP_STOP_SENDER") {
        // The sender-stopped event is recorded only when StopSender reports success.
        if (launcher.StopSender(param1)) OpsEvents::SenderStopped(db, param1);
    } else if (name == "DELETE_CAMPAIGN") {
        // Its own connection: the pass still holds the command rows on this one.
        CDbAccess own(db.Target());
        m_remover.RemoveCampaign(own);
        // Mail to a removed campaign must be looked up again, and refused.
        if (m_forgetCampaigns) m_forgetCampaigns();
    } else if (name == "SMTP_TEST_SENDING") {
        launcher.RunTestSender(db, param1);
    } else {
        // Any unmatched name, in any letter case, ends here as an invalid-command event.
        OpsEvents::InvalidCommand(db, name, param1);
    }
}

void CCommandProc::RunCommand(CDbAccess& db, CSenderLauncher& launcher) {
    try {
        CDbOpenScope open(db);
        RecordsetPtr rows = db.CommandQueueSelectPending();
        if (!rows) return;
        for (; !rows->IsEOF(); rows->MoveNext()) {
            // The id is taken before Execute so the same row can be finished once the command
            // returns.
            const int cmdId = rows->GetInt("cmd_id");
            Execute(db, launcher, rows->GetString("cmd_name"), rows->GetString("cmd_param1"));
            // A failed handler's command is consumed like the rest: it would fail again.
            db.CommandQueueFinish(cmdId, rows->IsNull("cmd_node"));
        }
    } catch (const CDbError& e) {
        // A database error ends the whole pass, and rows not yet finished stay for the next pass.
        m_sysErr.LogComError("CCommandProc::RunCommand", e);
    }
}
