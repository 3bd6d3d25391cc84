#include "ops/CommandProc.h"

#include "config/AppConfig.h"
#include "db/DbAccess.h"
#include "ops/CampaignRemover.h"
#include "ops/OpsEvents.h"
#include "ops/SenderLauncher.h"
#include "ops/SettingsReload.h"
#include "relay/CampaignCache.h"

CCommandProc::CCommandProc(std::string eventName, CCampaignCache* campaigns)
    : m_eventName(std::move(eventName)), m_campaigns(campaigns) {
    CreateCommandEvent();
}

bool CCommandProc::CreateCommandEvent() {
    if (m_event.Create(m_eventName)) return true;
    SysErrLog()->WriteSysError("CCommandProc::CreateCommandEvent", m_event.LastError());
    return false;
}

bool CCommandProc::IsKnownCommand(const std::string& name) {
    for (const char* known : kCommandNames)
        if (name == known) return true;
    return false;
}

void CCommandProc::Execute(CDbAccess& db, CSenderLauncher& launcher, const std::string& name,
                           const std::string& param1) {
    // Names compare exactly: "smtp_set_config" is not a command.
    if (name == "SMTP_SET_CONFIG") {
        CSettingsReload::Reload(db, name, m_campaigns);
    } else if (name == "SMTP_STOP_SENDER") {
        if (launcher.StopSender(param1)) OpsEvents::SenderStopped(db, param1);
    } else if (name == "DELETE_CAMPAIGN") {
        // Its own connection: the pass still holds the command rows on this one.
        CDbAccess own(db.GetConnectionString());
        CCampaignRemover().RemoveCampaign(own);
        // Mail to a removed campaign must be looked up again, and refused.
        if (m_campaigns) m_campaigns->Clear();
    } else if (name == "SMTP_TEST_SENDING") {
        launcher.RunTestSender(db, param1);
    } else {
        OpsEvents::InvalidCommand(db, name, param1);
    }
}

void CCommandProc::RunCommand(CDbAccess& db, CSenderLauncher& launcher) {
    try {
        db.Open();
        RecordsetPtr rows = db.CommandQueueSelectAll();
        if (rows) {
            int lastId = 0;
            for (; !rows->IsEOF(); rows->MoveNext()) {
                lastId = rows->GetInt("cmd_id");
                Execute(db, launcher, rows->GetString("cmd_name"), rows->GetString("cmd_param1"));
            }
            rows->Close();
            // Failed handlers are consumed with the rest.
            if (lastId > 0) db.CommandQueueDeleteFrom(lastId);
        }
        db.Close();
    } catch (const CDbError& e) {
        SysErrLog()->LogComError("CCommandProc::RunCommand", e);
        db.Close();
    }
}
