#pragma once
#include <functional>
#include <string>
#include <vector>

class CDbAccess;
class CLogFile;

// Purges campaign data: old log files and send-log rows of relay campaigns, and
// everything of campaigns the front end has marked as deleted. Every operation
// catches and reports its own database errors.
class CCampaignRemover {
public:
    // Send-log rows go in slices of 10 minutes, at most 144 slices (24 hours) per call.
    static constexpr double kSliceDays = 1.0 / 144.0;
    static constexpr int kMaxSlices = 144;
    static constexpr int kDefaultRelayKeepDays = 30;

    // Failures go to sysErr; campaignFolder holds the message stores. The current local time
    // is an OLE date; tests may pass another clock.
    CCampaignRemover(CLogFile& sysErr, std::string campaignFolder,
                     std::function<double()> nowOleDate = nullptr);

    void RemoveLogOfRelayCampaign(CDbAccess& db);
    void RemoveCampaign(CDbAccess& db);
    void RemoveSendLog(CDbAccess& db, int cno, int keepDays);
    void DropSendLog(CDbAccess& db, int cno);
    void DeleteCampaignDelete(CDbAccess& db, int cno);

private:
    CLogFile& m_sysErr;
    std::string m_campaignFolder;
    std::function<double()> m_now;
};
