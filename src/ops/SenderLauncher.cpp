#include "ops/SenderLauncher.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <thread>
#include <vector>

#include "campaign/CampaignId.h"
#include "campaign/SenderExitStatus.h"
#include "config/ServiceFolders.h"
#include "config/ServiceSettings.h"
#include "config/SettingNames.h"
#include "db/DbAccess.h"
#include "db/SenderLease.h"
#include "log/DbWork.h"
#include "log/ServiceLogs.h"
#include "metrics/ServiceMetrics.h"
#include "ops/OpsEvents.h"
#include "platform/Guid.h"
#include "platform/NamedSemaphore.h"
#include "platform/Paths.h"

namespace {

// Schema version from which the database holds shared send-limit rows, cleared
// whenever a sender ends.
constexpr int kShareSendLimitVersion = 410;
// How long a stop request waits for a starting sender to make its stop semaphore.
constexpr std::chrono::milliseconds kStopSemaphoreWait{5000};
constexpr std::chrono::milliseconds kStopSemaphorePoll{20};
// How long an ended sender's standard error is waited for, and how much of its last lines
// the event row and the activity line quote.
constexpr std::chrono::milliseconds kErrorTailWait{1000};
constexpr size_t kLastLines = 3;
constexpr size_t kLastWordsChars = 300;

// Ended by a signal that comes from outside (an operator, the system stopping it): the
// sender did not fail by itself, and its next start does not wait.
bool EndedFromOutside(int exitStatus) {
    return exitStatus == 128 + SIGKILL || exitStatus == 128 + SIGTERM || exitStatus == 128 + SIGINT;
}

// The last non-empty lines of what a sender wrote to its standard error, on one line.
std::string LastWords(const std::string& tail) {
    std::vector<std::string> lines;
    std::string line;
    for (char c : tail + "\n") {
        if (c != '\n' && c != '\r') {
            line += static_cast<unsigned char>(c) < 0x20 ? ' ' : c;
            continue;
        }
        if (line.find_first_not_of(' ') != std::string::npos) lines.push_back(line);
        line.clear();
    }
    if (lines.size() > kLastLines) lines.erase(lines.begin(), lines.end() - kLastLines);
    std::string words;
    for (const std::string& l : lines) words += (words.empty() ? "" : " | ") + l;
    if (words.size() > kLastWordsChars)
        words = "..." + words.substr(words.size() - kLastWordsChars);
    return words.empty() ? std::string("it wrote nothing to its standard error") : words;
}

}  // namespace

std::vector<std::string> SenderLauncherOptions::SplitWords(const std::string& text) {
    std::vector<std::string> words;
    std::string word;
    for (char c : text) {
        if (c == ' ' || c == '\t') {
            if (!word.empty()) words.push_back(std::move(word));
            word.clear();
        } else {
            word += c;
        }
    }
    if (!word.empty()) words.push_back(std::move(word));
    return words;
}

SenderLauncherOptions SenderLauncherOptions::FromSettings(const CServiceSettings& settings,
                                                          const CServiceFolders& folders) {
    SenderLauncherOptions options;
    options.programFolder = folders.program;
    options.senderProgram =
        settings.FileValue(settingname::kSenderProgram, options.programFolder + "/veduvudaz");
    options.senderOption =
        SplitWords(settings.FileValue(settingname::kSenderOption, kDefaultSenderOption));
    // A sender reads the settings file the service was started with.
    if (settings.SettingsPath() != CSettingsFile::kDefaultPath)
        options.settingsArgs = {"-config", settings.SettingsPath()};
    // The sender derives the same default from the same program folder.
    options.stopPrefix = settings.FileValue(settingname::kSenderStopPrefix,
                                            SenderStopPrefixFor(options.programFolder));
    options.database = settings.Database();
    options.dbVersion = settings.DbVersion();
    return options;
}

CSenderLauncher::CSenderLauncher(SenderLauncherOptions options, CServiceLogs& logs)
    : m_options(std::move(options)), m_logs(logs) {}

// Senders still running go on with their work; their entries let go of them, and
// each is reaped when it ends.
CSenderLauncher::~CSenderLauncher() = default;

std::list<CSenderLauncher::SenderEntry>::iterator CSenderLauncher::FindEntry(
    const std::string& campaignId) {
    return std::find_if(m_senders.begin(), m_senders.end(), [&](const SenderEntry& e) {
        return platform::SameGuid(e.campaignId, campaignId);
    });
}

bool CSenderLauncher::HasSender(const std::string& campaignId) const {
    return std::any_of(m_senders.begin(), m_senders.end(), [&](const SenderEntry& e) {
        return platform::SameGuid(e.campaignId, campaignId);
    });
}

int CSenderLauncher::SenderPid(const std::string& campaignId) const {
    for (const SenderEntry& e : m_senders)
        if (platform::SameGuid(e.campaignId, campaignId)) return e.process.Pid();
    return -1;
}

std::vector<std::string> CSenderLauncher::CommandLine(const std::string& campaignId,
                                                      bool testMode) const {
    std::vector<std::string> args{m_options.senderProgram, "-cid", campaignId};
    if (testMode)
        args.push_back("-testsend");
    else
        args.insert(args.end(), m_options.senderOption.begin(), m_options.senderOption.end());
    args.insert(args.end(), m_options.settingsArgs.begin(), m_options.settingsArgs.end());
    return args;
}

void CSenderLauncher::PublishSenderCount() const {
    CServiceMetrics::Instance().sendersRunning.Set(static_cast<int64_t>(m_senders.size()));
}

void CSenderLauncher::RunSenders(CDbAccess& db) {
    CheckProcessTermination();
    RunSender4Relay(db);
    RunSender4Send(db);
}

void CSenderLauncher::ClearShareSendLimit() {
    CDbAccess db(m_options.database);
    RunDbWork(db, m_logs.SysErr(), "CSenderLauncher::CheckProcessTermination",
              [&] { db.ShareSendLimitClearStale(); });
}

void CSenderLauncher::CheckProcessTermination() {
    // Every ended sender clears the shared send-limit rows once.
    for (auto it = m_senders.begin(); it != m_senders.end();) {
        if (it->process.IsRunning()) {
            ++it;
            continue;
        }
        SenderEnded(*it);
        if (m_options.dbVersion >= kShareSendLimitVersion) ClearShareSendLimit();
        it = m_senders.erase(it);
    }
    PublishSenderCount();
}

int CSenderLauncher::StartSender(const std::string& campaignId) {
    // The sender opens the store folder and the stop event its -cid names, so it gets
    // the folder's spelling; the entry keeps the same text for the stop event.
    const std::string id = campaign::StoreFolderName(campaignId);
    if (id.empty()) return EINVAL;
    platform::CChildProcess process;
    platform::SpawnOptions spawn;
    spawn.workingFolder = m_options.programFolder;
    // A sender that cannot start says why on its standard error: the launcher keeps the
    // last of it for the event row and the activity line.
    spawn.captureErrorTail = true;
    int error = process.Spawn(CommandLine(id, false), spawn);
    if (error != 0) return error;
    m_senders.push_back(SenderEntry{id, std::move(process), Now()});
    CServiceMetrics::Instance().sendersStarted.Add();
    PublishSenderCount();
    return 0;
}

void CSenderLauncher::RunSendersFor(CDbAccess& db, bool relay) {
    const char* context =
        relay ? "CSenderLauncher::RunSender4Relay" : "CSenderLauncher::RunSender4Send";
    const bool answered = RunDbWork(db, m_logs.SysErr(), context, [&] {
        RecordsetPtr rows = relay ? db.RelayCampaignOnSelectAll() : db.SendCampaignOnSelectAll();
        if (rows) {
            for (; !rows->IsEOF(); rows->MoveNext()) {
                // Written in the store folder's letter case wherever it is logged, as the
                // receiver and the sender write it; a value that is no GUID stays as it is.
                const std::string stored = rows->GetString("c_id");
                const std::string canonical = campaign::StoreFolderName(stored);
                const std::string cid = canonical.empty() ? stored : canonical;
                const int cno = rows->GetInt("c_no");
                if (HasSender(cid) || WaitsForBackoff(cid)) continue;
                if (relay && db.SendQueueGetCount(cno) <= 0) continue;
                // A sender of another process (a service killed earlier, another node, a
                // sender started by hand) holds the campaign: a second one would only refuse.
                if (!senderlease::LiveHolder(db, cno).owner.empty()) continue;
                if (int error = StartSender(cid); error != 0) {
                    OpsEvents::SenderNotCreated(db, error, cid);
                    LogStartFailureOnce(cid, error);
                } else {
                    m_failedCampaigns.erase(cid);
                }
            }
            rows->Close();
        }
    });
    CServiceMetrics::Instance().health.SetDatabaseAnswered(answered);
}

CSenderLauncher::Clock::time_point CSenderLauncher::Now() const {
    return m_options.clock ? m_options.clock() : Clock::now();
}

bool CSenderLauncher::WaitsForBackoff(const std::string& campaignId) const {
    auto it = m_backoffs.find(campaign::StoreFolderName(campaignId));
    return it != m_backoffs.end() && Now() < it->second.notBefore;
}

std::chrono::seconds CSenderLauncher::BackoffOf(const std::string& campaignId) const {
    auto it = m_backoffs.find(campaign::StoreFolderName(campaignId));
    return it == m_backoffs.end() ? std::chrono::seconds(0) : it->second.pause;
}

void CSenderLauncher::SenderEnded(SenderEntry& entry) {
    const int status = entry.process.ExitCode();
    if (status == kSenderDone) {
        m_backoffs.erase(entry.campaignId);
        return;
    }
    // Another sender has the campaign: nothing failed here.
    if (status == kSenderCampaignHeld || status == kSenderLeaseLost) return;
    const std::string reason = LastWords(entry.process.ErrorTail(kErrorTailWait));
    // The launcher looks only every poll: how long the sender ran is taken from the close of
    // its standard error, at its end, when known.
    const std::chrono::milliseconds ranFor = entry.process.RanFor();
    const auto ran = std::chrono::duration_cast<std::chrono::seconds>(
        ranFor.count() >= 0 ? ranFor : Now() - entry.startedAt);
    std::chrono::seconds pause{0};
    if (!EndedFromOutside(status) && ran < m_options.quickFailure) {
        // Whatever made it fail (a setting, the database) is still there in the next cycle.
        Backoff& backoff = m_backoffs[entry.campaignId];
        backoff.pause = backoff.pause.count() == 0
                            ? m_options.firstBackoff
                            : std::min(backoff.pause * 2, m_options.longestBackoff);
        backoff.notBefore = Now() + backoff.pause;
        pause = backoff.pause;
    } else {
        m_backoffs.erase(entry.campaignId);
    }
    CDbAccess db(m_options.database);
    OpsEvents::SenderFailed(db, status, entry.campaignId, reason);
    const std::string next =
        pause.count() > 0
            ? " Its next sender starts in " + std::to_string(pause.count()) + " s at the earliest."
            : std::string();
    m_logs.Activity().Write(
        LogSource::kService, LogCode::kFailure,
        "The sender of campaign %s ended with exit status %d after %lld s: %s.%s\r\n",
        entry.campaignId.c_str(), status, static_cast<long long>(ran.count()), reason.c_str(),
        next.c_str());
}

void CSenderLauncher::LogStartFailureOnce(const std::string& campaignId, int error) {
    // The poll repeats every 30 s: the activity log says it once per campaign until a
    // sender of the campaign starts again.
    if (!m_failedCampaigns.insert(campaignId).second) return;
    m_logs.Activity().Write(
        LogSource::kService, LogCode::kStartUp,
        "Cannot start the sender program %s for campaign %s: %s. Its queued mail waits "
        "until \"Sender Program\" names a program that runs.\r\n",
        m_options.senderProgram.c_str(), campaignId.c_str(),
        platform::SystemErrorText(error).c_str());
}

void CSenderLauncher::RunSender4Relay(CDbAccess& db) { RunSendersFor(db, true); }

void CSenderLauncher::RunSender4Send(CDbAccess& db) { RunSendersFor(db, false); }

bool CSenderLauncher::PostStopRequest(SenderEntry& entry) {
    // The entry's id is the store folder name the sender was started with. A sender makes
    // its stop semaphore only once it holds the campaign's lease, a moment after it starts;
    // one that is still running is given that moment.
    const auto deadline =
        std::chrono::steady_clock::now() + std::min(m_options.stopWait, kStopSemaphoreWait);
    platform::CNamedSemaphore stopEvent;
    while (!stopEvent.Open(m_options.stopPrefix + entry.campaignId)) {
        if (!entry.process.IsRunning() || std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(kStopSemaphorePoll);
    }
    return stopEvent.Post();
}

bool CSenderLauncher::RequestStop(SenderEntry& entry) {
    if (!PostStopRequest(entry)) return false;
    entry.process.WaitFor(m_options.stopWait);
    return true;
}

bool CSenderLauncher::StopSender(const std::string& campaignId) {
    auto it = FindEntry(campaignId);
    if (it == m_senders.end()) return false;
    bool delivered = it->process.IsRunning() && RequestStop(*it);
    // A sender that did not stop within the wait is no longer tracked.
    m_senders.erase(it);
    PublishSenderCount();
    return delivered;
}

void CSenderLauncher::StopAllSenders() {
    // Every sender is asked first and all are waited for together, so the service's stop
    // takes one stop wait however many senders run.
    std::vector<SenderEntry*> asked;
    for (SenderEntry& entry : m_senders)
        if (entry.process.IsRunning() && PostStopRequest(entry)) asked.push_back(&entry);
    const auto deadline = std::chrono::steady_clock::now() + m_options.stopWait;
    for (SenderEntry* entry : asked) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        entry->process.WaitFor(std::max(left, std::chrono::milliseconds(0)));
    }
    for (SenderEntry& entry : m_senders) entry.process.Close();
    // The service no longer watches any of them.
    CServiceMetrics::Instance().sendersRunning.Set(0);
}

bool CSenderLauncher::RunTestSender(CDbAccess& db, const std::string& campaignId) {
    // The id comes from a command row: it names nothing before it is a braced GUID.
    int error = EINVAL;
    if (const std::string id = campaign::StoreFolderName(campaignId); !id.empty()) {
        platform::CChildProcess process;
        error = process.Spawn(CommandLine(id, true), m_options.programFolder);
        if (error == 0) return true;  // not recorded: reaped by its own waiter when it ends
    }
    OpsEvents::TestSenderNotCreated(db, error, campaignId);
    return false;
}
