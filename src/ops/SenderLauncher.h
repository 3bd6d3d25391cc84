#pragma once
#include <chrono>
#include <functional>
#include <list>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "config/SettingNames.h"
#include "db/DbTarget.h"
#include "platform/ChildProcess.h"

class CDbAccess;
class CServiceLogs;
class CServiceSettings;
struct CServiceFolders;

// Where the sender program is and how it is started.
struct SenderLauncherOptions {
    std::string programFolder;              // working folder of every sender
    std::string senderProgram;              // full path of the sender program
    std::vector<std::string> senderOption;  // the option words of the campaign mode
    std::vector<std::string> settingsArgs;  // words after those of either mode
    // A sender's stop semaphore: this prefix and the campaign's store folder name.
    std::string stopPrefix = settingname::kDefaultSenderStopPrefix;
    CDbTarget database;                         // for the launcher's own short connections
    int dbVersion = 470;                        // the schema version read at start
    std::chrono::milliseconds stopWait{30000};  // how long a stop request is waited for
    // A sender that fails within quickFailure of its start (bad settings, a database it
    // cannot use) is started again only after a pause, firstBackoff at first and doubled
    // after every such failure up to longestBackoff; a sender that ran fine resets it.
    std::chrono::seconds quickFailure{10};
    std::chrono::seconds firstBackoff{30};
    std::chrono::seconds longestBackoff{600};
    // The launcher's clock for the pauses (how long a sender ran is the system's own
    // measure); empty: std::chrono::steady_clock.
    std::function<std::chrono::steady_clock::time_point()> clock;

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
    // How long the campaign's next sender waits after its last one failed at once; zero
    // when it does not wait.
    std::chrono::seconds BackoffOf(const std::string& campaignId) const;
    bool HasSender(const std::string& campaignId) const;
    int SenderPid(const std::string& campaignId) const;
    const SenderLauncherOptions& Options() const { return m_options; }

private:
    void LogStartFailureOnce(const std::string& campaignId, int error);
    struct SenderEntry {
        std::string campaignId;
        platform::CChildProcess process;
        std::chrono::steady_clock::time_point startedAt;
    };
    // The pause before a campaign's next sender, after senders that failed at once.
    struct Backoff {
        std::chrono::seconds pause{0};
        std::chrono::steady_clock::time_point notBefore;
    };
    using Clock = std::chrono::steady_clock;

    Clock::time_point Now() const;
    // What an ended sender's exit says: an event row and an activity line when it failed,
    // and the pause before the campaign's next sender.
    void SenderEnded(SenderEntry& entry);
    bool WaitsForBackoff(const std::string& campaignId) const;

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
    // By the campaign's store folder name (the spelling the entries keep).
    std::map<std::string, Backoff> m_backoffs;
};
