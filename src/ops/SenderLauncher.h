#pragma once
#include <chrono>
#include <list>
#include <set>
#include <string>
#include <vector>

#include "db/DbTarget.h"
#include "platform/ChildProcess.h"

class CDbAccess;
class CServiceLogs;
class CServiceSettings;
struct CServiceFolders;

// Where the sender program is and how it is started.
struct SenderLauncherOptions {
    std::string programFolder;                  // working folder of every sender
    std::string senderProgram;                  // full path of the sender program
    std::vector<std::string> senderOption;      // the option words of the campaign mode
    std::vector<std::string> settingsArgs;      // words after those of either mode
    CDbTarget database;                         // for the launcher's own short connections
    int dbVersion = 470;                        // the schema version read at start
    std::chrono::milliseconds stopWait{30000};  // how long a stop request is waited for

    static constexpr const char* kDefaultSenderOption = "-send";

    // From the service's settings: the program folder, the settings-file names
    // "Sender Program" (default "<program folder>/veduvudaz") and "Sender Option"
    // (default "-send", split into words at blanks; empty gives no option word); a sender
    // of either mode also gets "-config PATH" when the service reads a settings file other
    // than the default.
    static SenderLauncherOptions FromSettings(const CServiceSettings& settings,
                                              const CServiceFolders& folders);
    static std::vector<std::string> SplitWords(const std::string& text);
};

// Starts one sender process per campaign that needs one, notices when they end and
// asks them to stop. Used by the maintenance thread only; there is no lock.
class CSenderLauncher {
public:
    CSenderLauncher(SenderLauncherOptions options, CServiceLogs& logs);
    ~CSenderLauncher();
    CSenderLauncher(const CSenderLauncher&) = delete;
    CSenderLauncher& operator=(const CSenderLauncher&) = delete;

    // The periodic pass: ended senders, relay campaigns, ordinary campaigns.
    void RunSenders(CDbAccess& db);
    void CheckProcessTermination();
    void RunSender4Relay(CDbAccess& db);
    void RunSender4Send(CDbAccess& db);

    // 0, or the errno value of the failed start (EINVAL for an id that is not a braced GUID).
    int StartSender(const std::string& campaignId);
    // True when a stop request was delivered; the entry is forgotten in any case.
    bool StopSender(const std::string& campaignId);
    void StopAllSenders();
    bool RunTestSender(CDbAccess& db, const std::string& campaignId);

    // What is recorded, for the tests and diagnostics.
    size_t SenderCount() const { return m_senders.size(); }
    bool HasSender(const std::string& campaignId) const;
    int SenderPid(const std::string& campaignId) const;
    const SenderLauncherOptions& Options() const { return m_options; }

private:
    void LogStartFailureOnce(const std::string& campaignId, int error);
    struct SenderEntry {
        std::string campaignId;
        platform::CChildProcess process;
    };

    void RunSendersFor(CDbAccess& db, bool relay);
    std::list<SenderEntry>::iterator FindEntry(const std::string& campaignId);
    std::vector<std::string> CommandLine(const std::string& campaignId, bool testMode) const;
    // Opens the sender's stop semaphore and posts it; true when the request was delivered.
    bool PostStopRequest(SenderEntry& entry);
    // PostStopRequest, then waits up to stopWait for the sender to end.
    bool RequestStop(SenderEntry& entry);
    void ClearShareSendLimit();
    // Hands the number of tracked senders to the service's metrics.
    void PublishSenderCount() const;

    SenderLauncherOptions m_options;
    CServiceLogs& m_logs;
    std::list<SenderEntry> m_senders;
    // Campaigns whose sender could not be started since the last success.
    std::set<std::string> m_failedCampaigns;
};
