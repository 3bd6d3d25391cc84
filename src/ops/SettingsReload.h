#pragma once
#include <string>
#include <vector>

class CCampaignCache;
class CDbAccess;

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

    // trigger names the request in the log ("SMTP_SET_CONFIG", "SIGHUP"). The event rows go
    // through db (open or closed, see WriteEventLog).
    // campaigns (optional): the receiver's campaign cache, emptied.
    static Result Reload(CDbAccess& db, const std::string& trigger,
                         CCampaignCache* campaigns = nullptr);

    // The English line of the activity log and of the restart event row.
    static std::string Describe(const Result& result, const std::string& trigger);
};
