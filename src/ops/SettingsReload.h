#pragma once
#include <functional>
#include <string>
#include <vector>

class CDbAccess;
class CListeningOn;
class CServiceLogs;
class CServiceSettings;

// Reads the SMTP settings from the database again, as the command SMTP_SET_CONFIG and the
// signal SIGHUP ask: the new values hold from the next connection on, the campaign cache is
// emptied, an activity-log line and the event rows say what happened. The address and port
// are read too, but the listener keeps the ones it was opened on until the next start;
// settings that wait for a restart are named instead of being reported as applied.
class CSettingsReload {
public:
    struct Result {
        bool applied = false;                  // the settings rows were read (with ServerPort)
        std::vector<std::string> needRestart;  // "ServerPort 6701", ... (empty: all in effect)
    };

    // forgetCampaigns empties the relay's campaign cache, so that every campaign is looked
    // up again under the new settings. reloadTls, when given, reads the receiver's TLS
    // certificate again and logs what became of it.
    CSettingsReload(CServiceSettings& settings, const CListeningOn& listening, CServiceLogs& logs,
                    std::function<void()> forgetCampaigns, std::function<void()> reloadTls = {});

    // trigger names the request in the log ("SMTP_SET_CONFIG", "SIGHUP"). The event rows go
    // through db (open or closed, see WriteEventLog).
    Result Reload(CDbAccess& db, const std::string& trigger);

    // The English line of the activity log and of the restart event row.
    std::string Describe(const Result& result, const std::string& trigger) const;

private:
    CServiceSettings& m_settings;
    const CListeningOn& m_listening;
    CServiceLogs& m_logs;
    std::function<void()> m_forgetCampaigns;
    std::function<void()> m_reloadTls;
};
