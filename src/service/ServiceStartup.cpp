/*
 * Runs the service's start sequence and records why it failed: Init reads and checks the settings
 * file, prepares the folders, locks the program folder, opens the logs, and then reaches the
 * database step by step, stopping at the first failure. It writes into the caller's logs,
 * settings, folders and pid lock, so they keep what was read after this object is gone. A step
 * that can fail puts its reason in m_startError and returns false. Steps before CreateLogFiles
 * cannot write activity lines, so their failures are reported only through that error text.
 */
#include "service/ServiceStartup.h"

#include <cerrno>
#include <cstdio>
#include <thread>

#include "config/ServiceFolders.h"
#include "config/ServiceSettings.h"
#include "config/SettingNames.h"
#include "config/SettingsCatalog.h"
#include "config/SettingsDb.h"
#include "db/DbAccess.h"
#include "db/DbConnection.h"
#include "db/DbOpenScope.h"
#include "log/ServiceLogs.h"
#include "ops/NodeHeartbeat.h"
#include "platform/DurableFile.h"
#include "platform/FileRemover.h"
#include "platform/KeyContainer.h"
#include "platform/Paths.h"
#include "platform/PidLock.h"

namespace {
constexpr size_t kMaxPath = 260;
constexpr const char* kNoConnString = "Cannot read database connection string.";
}  // namespace

// The 10-second sleep that TestDBConn hands to settingsdb::TestConnection as its retry pause.
CServiceStartup::CServiceStartup(Parts parts)
    : m_parts(parts), m_retryPause([] { std::this_thread::sleep_for(std::chrono::seconds(10)); }) {}

bool CServiceStartup::InitFolders(const std::string& programFolder) {
    // Create returns an error text that is empty on success, and that text becomes the start error
    // unchanged.
    m_startError = m_parts.folders.Create(programFolder);
    return m_startError.empty();
}

void CServiceStartup::CreateLogFiles(platform::LocalClock clock) {
    m_parts.logs.Open(m_parts.folders.log, std::move(clock));
}

bool CServiceStartup::ApplyLogFormat(const CSettingsFile& settings) {
    LogFormat format;
    std::string error;
    if (!LogFormat::Parse(settings.Get(settingname::kLogTimeFormat),
                          settings.Get(settingname::kLogJson), format, error)) {
        m_startError = "the settings file " + m_settingsPath + ": " + error;
        m_parts.logs.Activity().Write(LogSource::kService, LogCode::kStartUp, "%s.\r\n",
                                      m_startError.c_str());
        return false;
    }
    m_parts.logs.SetFormat(format);
    return true;
}

bool CServiceStartup::ReadConnectionString(const CSettingsFile& settings) {
    std::string connString;
    // A value longer than 512 characters counts as missing: connString stays empty, the empty
    // string is still stored in the settings, and the start fails with the "at most 512" message.
    if (auto value = settings.Get(settingname::kConnString); value && value->size() <= 512)
        connString = *value;
    m_parts.settings.SetConnString(connString);
    if (connString.empty()) {
        m_parts.logs.Activity().Write(LogSource::kService, LogCode::kStartUp, "%s\r\n",
                                      kNoConnString);
        m_startError = "the settings file " + m_settingsPath + " has no \"" +
                       settingname::kConnString + "\" (at most 512 characters)";
        return false;
    }
    // Both failures log the same fixed line, while the start error carries the specific form
    // problem.
    if (std::string form = ConnectionStringFormError(connString); !form.empty()) {
        m_parts.logs.Activity().Write(LogSource::kService, LogCode::kStartUp, "%s\r\n",
                                      kNoConnString);
        m_startError = form;
        return false;
    }
    return true;
}

void CServiceStartup::BuildGreeting() {
    std::string host = platform::FullyQualifiedHostName();
    if (host.empty()) host = "localhost";
    // The result is cut to kMaxPath (260) characters: a 250-character host name plus the
    // 25-character suffix gives 275, which loses the last 15 characters.
    m_parts.settings.SetGreeting((host + " ESMTP KOVA Zozadu Server").substr(0, kMaxPath));
}

void CServiceStartup::CheckKeyContainer() {
    CLogFile& log = m_parts.logs.Activity();
    // A key container problem never stops the start; when acquiring fails, one creation attempt is
    // made, and either outcome is only logged, with the error code in hex.
    int error = platform::AcquireDefaultKeyset();
    if (error == 0) {
        log.Write(LogSource::kService, LogCode::kStartUp, "%s\r\n",
                  "Acquired crypt context successfully.");
        return;
    }
    log.Write(LogSource::kService, LogCode::kStartUp, "Cannot acquire crypt context(%x).\r\n",
              error);
    error = platform::CreateDefaultKeyset();
    if (error == 0)
        log.Write(LogSource::kService, LogCode::kStartUp, "%s\r\n",
                  "Created a new key container successfully.");
    else
        log.Write(LogSource::kService, LogCode::kStartUp,
                  "Cannot create a new key container(%x).\r\n", error);
}

// Accepted XDATA uploads (the batch and the side file with its transfer key) outlive a stop:
// the relay takes them back at start. Everything else of an earlier run goes.
void CServiceStartup::ClearTempFolder() {
    platform::RemoveFolderEntriesExcept(m_parts.folders.temp,
                                        {kXdataFileSuffix, kXdataSideFileSuffix});
}

bool CServiceStartup::LockProgramFolder() {
    const std::string path = m_parts.folders.program + "/" + kPidFileName;
    // Acquire returns 0 on success or an errno value; EWOULDBLOCK means another process holds the
    // lock.
    const int error = m_parts.pidLock.Acquire(path);
    if (error == 0) return true;
    // A second service on the same folder would empty the first one's temporary folder
    // and share its message stores.
    if (error == EWOULDBLOCK) {
        // Holder reads the lock holder's pid when it can; without it, the message leaves the pid
        // out.
        auto holder = platform::CPidLock::Holder(path);
        m_startError = "another kovaziruzo4" +
                       (holder ? " (pid " + std::to_string(holder->pid) + ")" : std::string()) +
                       " runs on the program folder " + m_parts.folders.program;
    } else {
        m_startError = "cannot lock " + path + ": " + platform::SystemErrorText(error);
    }
    return false;
}

bool CServiceStartup::TestDBConn() {
    // CheckSchemaPresent sets the same rules from the same arguments, so it does not depend on
    // this method having run first.
    m_parts.settings.SetDatabaseRules(m_parts.folders.program, m_createMissingSqlite);
    m_startError = settingsdb::TestConnection(m_parts.settings.Database(), m_parts.logs.SysErr(),
                                              m_retryPause);
    return m_startError.empty();
}

bool CServiceStartup::CheckSchemaPresent() {
    m_parts.settings.SetDatabaseRules(m_parts.folders.program, m_createMissingSqlite);
    m_startError = settingsdb::CheckSchemaPresent(m_parts.settings.Database(), m_parts.logs);
    return m_startError.empty();
}

void CServiceStartup::ReadSchemaVersion() {
    settingsdb::ReadSchemaVersion(m_parts.settings.Database(), m_parts.settings,
                                  m_parts.logs.SysErr());
}

bool CServiceStartup::JoinNodes() {
    CDbAccess db(m_parts.settings.Database());
    try {
        // A CDbError thrown while opening or inside Join is logged and replaced by a message
        // naming the node; otherwise Join's own error text, empty on success, decides the result.
        CDbOpenScope open(db);
        m_startError = CNodeHeartbeat::Join(db);
    } catch (const CDbError& e) {
        m_parts.logs.SysErr().LogComError("CServiceStartup::JoinNodes", e);
        m_startError = "cannot register node " + m_parts.settings.NodeName() + " in the database";
    }
    if (m_startError.empty()) {
        m_parts.logs.Activity().Write(LogSource::kService, LogCode::kStartUp,
                                      "Running as node %s.\r\n",
                                      m_parts.settings.NodeName().c_str());
        return true;
    }
    m_parts.logs.Activity().Write(LogSource::kService, LogCode::kStartUp, "%s.\r\n",
                                  m_startError.c_str());
    return false;
}

bool CServiceStartup::LoadSmtprConfig() {
    // Init turns a false result here into the message that points to kova-admin init-db.
    return settingsdb::LoadReceiverSettings(m_parts.settings.Database(), m_parts.settings,
                                            m_parts.logs.SysErr());
}

// Unknown names and names set twice do not stop the start; the operator hears of them on
// the standard error (the journal) and in the activity log.
void CServiceStartup::ReportSettingsWarnings(const std::vector<SettingsFinding>& findings) {
    for (const SettingsFinding& finding : findings) {
        const std::string line = FormatSettingsFinding(m_settingsPath, finding);
        // Each finding goes both to the standard error, prefixed with the program name, and to the
        // activity log; the flush makes the journal show them before the start goes on.
        std::fprintf(stderr, "kovaziruzo4: %s\n", line.c_str());
        m_parts.logs.Activity().Write(LogSource::kService, LogCode::kStartUp, "%s\r\n",
                                      line.c_str());
    }
    std::fflush(stderr);
}

bool CServiceStartup::Init() {
    // Cleared so that an earlier call's error is not reported after a later success.
    m_startError.clear();
    // The settings file comes first: it names the program folder and the database. Without
    // it nothing is created anywhere, so that the cause is not hidden in a folder the
    // operator never looks at.
    CSettingsFile file;
    if (!file.Load(m_settingsPath)) {
        m_startError = file.Error() + " (the -config option names the settings file)";
        return false;
    }
    // A value that does not parse would otherwise run as the default without a word.
    const std::vector<SettingsFinding> findings = CheckSettingsFileAt(m_settingsPath);
    // Only findings that count as errors stop the start here; the others are kept as warnings
    // until the activity log exists.
    if (HasSettingsError(findings)) {
        m_startError = "the settings file has errors: " + SettingsFileErrors(m_settingsPath);
        return false;
    }
    m_parts.settings.SetFile(m_settingsPath, file);
    const std::string programFolder =
        m_parts.settings.FileValue(settingname::kProgramFolder, platform::ExecutableFolder());
    // The folders are created before the lock is taken, because the lock file lives in the program
    // folder. ClearTempFolder must follow the lock so that a refused second service never empties
    // the running one's temporary folder.
    if (!InitFolders(programFolder) || !LockProgramFolder()) return false;
    // Nothing survives in the temporary folder from an earlier run.
    ClearTempFolder();
    // The log files open only after the lock is held; from here on failures also leave an activity
    // line.
    CreateLogFiles();
    if (!ApplyLogFormat(file)) return false;
    // Warnings are written after ApplyLogFormat so that their activity lines already use the
    // configured format.
    ReportSettingsWarnings(findings);
    if (!ReadConnectionString(file)) return false;
    m_parts.settings.SetNodeName(NodeNameOf(file));
    BuildGreeting();
    CheckKeyContainer();
    // Short-circuiting keeps this order: the schema is checked only on a reachable database, and
    // the node joins only when the schema is present.
    if (!TestDBConn() || !CheckSchemaPresent() || !JoinNodes()) return false;
    // This step has no failure result; the receiver settings are loaded after the schema version
    // has been stored in the settings.
    ReadSchemaVersion();
    // A database without its ServerPort row was never set up (or could not be read).
    if (!LoadSmtprConfig()) {
        m_startError =
            "the SMTP settings could not be read from the database (no ServerPort "
            "row): run kova-admin init-db";
        return false;
    }
    return true;
}
