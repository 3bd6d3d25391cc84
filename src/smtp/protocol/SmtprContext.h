#pragma once
#include <functional>

class CAuthBrake;
class CCampaignCache;
class CMessageSubmitter;
class CSecurePdfMail;
class CServiceLogs;
class CServiceSettings;
class CXdataFileList;
struct CServiceFolders;

// What the commands of a session reach beyond the session itself: the logs, the settings and
// folders, and where accepted mail goes. Whoever runs the receiver makes one, keeps it alive
// for as long as any session lives, and gives it to every session it creates.
struct CSmtprContext {
    CServiceLogs& logs;
    const CServiceSettings& settings;
    const CServiceFolders& folders;  // the temporary folder (XDATA) and the secure-PDF folder
    CMessageSubmitter& submitter;    // DATA bodies, stored by the relay worker
    CCampaignCache& campaigns;       // the campaign checks of DATA bodies
    CXdataFileList& xdataFiles;      // XDATA uploads waiting to be released and queued
    CSecurePdfMail& securePdf;       // PDATA jobs
    // Tells the relay worker that XDATA uploads were released, so that it queues them now
    // rather than at its next cycle. May be empty.
    std::function<void()> wakeRelayWorker;
    // Slows down failed logins per client address. May be null: no brake.
    CAuthBrake* authBrake = nullptr;
};
