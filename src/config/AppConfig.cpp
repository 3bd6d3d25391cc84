/*
 * Holds the process-wide configuration as a singleton that GetInstance makes on first use. Init
 * runs the start-up steps in a fixed order: settings file, program folder and its lock, temporary
 * folder cleanup, log files, connection string, greeting, key container, database checks and the
 * SMTP settings rows. A failing step leaves a one-line reason in m_startError and ends Init with
 * false, except CheckKeyContainer, which only logs. The getters pass through to m_settings,
 * m_folders and m_listening.
 */
#include "config/AppConfig.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <thread>

#include "config/SettingNames.h"
#include "db/DbConnection.h"
#include "platform/DurableFile.h"
#include "platform/FileRemover.h"
#include "platform/InvalidParameter.h"
#include "platform/KeyContainer.h"
#include "platform/Paths.h"

namespace {
// Owned through this raw pointer: DestroyInstance deletes it and resets it, so a later GetInstance
// makes a fresh object.
CAppConfig* g_instance = nullptr;
// Caps the greeting at 260 characters.
constexpr size_t kMaxPath = 260;
}  // namespace

CAppConfig* CAppConfig::GetInstance() {
    if (!g_instance) g_instance = new CAppConfig();
    return g_instance;
}

void CAppConfig::DestroyInstance() {
    delete g_instance;
    g_instance = nullptr;
}

CAppConfig::CAppConfig()
    : m_retryPause([] { std::this_thread::sleep_for(std::chrono::seconds(10)); }) {}

CAppConfig::~CAppConfig() = default;

CLogFile* CAppConfig::GetActivityLog() { return &m_logs.Activity(); }

CLogFile* CAppConfig::GetSysErrLog() { return &m_logs.SysErr(); }

bool CAppConfig::InitFolders(const std::string& programFolder) {
    // Create returns an empty text on success, otherwise the reason, which becomes the start
    // error.
    m_startError = m_folders.Create(programFolder);
    return m_startError.empty();
}

void CAppConfig::CreateLogFiles(platform::LocalClock clock) { m_logs.Open(m_folders.log, clock); }

bool CAppConfig::ReadConnectionString(const CSettingsFile& settings) {
    std::string connString;
    // A value over 512 characters counts as missing: both cases give the same log record and start
    // error.
    if (auto value = settings.Get(settingname::kConnString); value && value->size() <= 512)
        connString = *value;
    m_settings.SetConnString(connString);
    if (connString.empty()) {
        GetActivityLog()->Write(LogSource::kService, LogCode::kStartUp, "%s\r\n",
                                "Cannot read database connection string.");
        m_startError = "the settings file " + m_settingsPath + " has no \"" +
                       settingname::kConnString + "\" (at most 512 characters)";
        return false;
    }
    if (std::string form = ConnectionStringFormError(connString); !form.empty()) {
        GetActivityLog()->Write(LogSource::kService, LogCode::kStartUp, "%s\r\n",
                                "Cannot read database connection string.");
        m_startError = form;
        return false;
    }
    return true;
}

void CAppConfig::BuildGreeting() {
    std::string host = platform::FullyQualifiedHostName();
    if (host.empty()) host = "localhost";
    // For example, the host "mail.example.org" gives "mail.example.org ESMTP KOVA Zozadu Server";
    // substr cuts the text to 260 characters when the host name is very long.
    m_settings.SetGreeting((host + " ESMTP KOVA Zozadu Server").substr(0, kMaxPath));
}

void CAppConfig::CheckKeyContainer() {
    CLogFile* log = GetActivityLog();
    // Zero means success. When acquiring fails, creating a keyset is tried, and either outcome is
    // only logged, so start-up goes on.
    int error = platform::AcquireDefaultKeyset();
    if (error == 0) {
        log->Write(LogSource::kService, LogCode::kStartUp, "%s\r\n",
                   "Acquired crypt context successfully.");
        return;
    }
    log->Write(LogSource::kService, LogCode::kStartUp, "Cannot acquire crypt context(%x).\r\n",
               error);
    error = platform::CreateDefaultKeyset();
    if (error == 0)
        log->Write(LogSource::kService, LogCode::kStartUp, "%s\r\n",
                   "Created a new key container successfully.");
    else
        log->Write(LogSource::kService, LogCode::kStartUp,
                   "Cannot create a new key container(%x).\r\n", error);
}

// Accepted XDATA uploads (the batch and the side file with its transfer key) outlive a stop:
// the relay takes them back at start. Everything else of an earlier run goes.
void CAppConfig::ClearTempFolder() {
    // Entries whose names end in either suffix stay; every other entry of the temporary folder is
    // removed.
    platform::RemoveFolderEntriesExcept(m_folders.temp, {kXdataFileSuffix, kXdataSideFileSuffix});
}

std::string CAppConfig::GetFileSetting(const std::string& name, const std::string& fallback) const {
    auto value = m_settingsFile.Get(name);
    // A name that is present but has an empty value returns the empty value, not the fallback.
    return value ? *value : fallback;
}

bool CAppConfig::Init() {
    m_startError.clear();
    // The settings file comes first: it names the program folder and the database. Without
    // it nothing is created anywhere, so that the cause is not hidden in a folder the
    // operator never looks at.
    if (!m_settingsFile.Load(m_settingsPath)) {
        m_startError = m_settingsFile.Error() + " (the -config option names the settings file)";
        return false;
    }
    std::string programFolder =
        GetFileSetting(settingname::kProgramFolder, platform::ExecutableFolder());
    m_settings.SetFile(m_settingsPath, m_settingsFile);
    // The lock is taken before ClearTempFolder, so a second service stops here before emptying the
    // first one's temporary folder.
    if (!InitFolders(programFolder) || !LockProgramFolder()) return false;
    // Nothing survives in the temporary folder from an earlier run.
    ClearTempFolder();
    // The logs open only after the folders and the lock, so a failure in the earlier steps is
    // reported through StartError alone.
    CreateLogFiles();
    if (!ReadConnectionString(m_settingsFile)) return false;
    BuildGreeting();
    CheckKeyContainer();
    if (!TestDBConn() || !CheckSchemaPresent()) return false;
    // The result of this step is not checked; Init goes on to load the SMTP settings.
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

bool CAppConfig::LockProgramFolder() {
    const std::string path = m_folders.program + "/" + kPidFileName;
    // Zero means the lock is held; any other value is a system error code.
    const int error = m_instanceLock.Acquire(path);
    if (error == 0) return true;
    // A second service on the same folder would empty the first one's temporary folder
    // and share its message stores.
    if (error == EWOULDBLOCK) {
        // Holder may find no pid, and the message then leaves the pid out.
        auto holder = platform::CPidLock::Holder(path);
        m_startError = "another kovaziruzo4" +
                       (holder ? " (pid " + std::to_string(holder->pid) + ")" : std::string()) +
                       " runs on the program folder " + m_folders.program;
    } else {
        m_startError = "cannot lock " + path + ": " + platform::SystemErrorText(error);
    }
    return false;
}

std::string CAppConfig::GetCommandEventName() const {
    // The fallback name is derived from m_settingsPath on each call, so it follows
    // SetSettingsPath.
    return GetFileSetting(settingname::kCommandEvent, CommandEventNameFor(m_settingsPath));
}

void CAppConfig::SetListeningOn(const std::string& address, uint16_t port) {
    m_listening.Set(address, port);
    // The admin tool's status reads where the running service listens from here.
    m_instanceLock.SetDetails("listening on " + address + ":" + std::to_string(port) + "\n");
}

std::pair<std::string, uint16_t> CAppConfig::GetListeningOn() const { return m_listening.Get(); }

SmtpSettings CAppConfig::GetSmtpSettings() const { return m_settings.Smtp(); }
int CAppConfig::GetListen() const { return m_settings.Smtp().listen; }
int CAppConfig::GetAuthType() const { return m_settings.Smtp().authType; }
int CAppConfig::GetKeepLogDay() const { return m_settings.Smtp().keepLogDay; }
int CAppConfig::GetEventKeepLogDay() const { return m_settings.Smtp().eventKeepLogDay; }
uint32_t CAppConfig::GetMaxMessageSize() const { return m_settings.Smtp().maxMessageSize; }
uint32_t CAppConfig::GetMaxXdataSize() const { return m_settings.Smtp().maxXdataSize; }

void CAppConfig::GetConnectionLimits(int& total, int& perAddress) const {
    auto receiver = m_settings.Receiver();
    // Both limits are read through the same Receiver() result, so they come from one set of
    // settings.
    total = receiver->Smtp().maxConnections;
    perAddress = receiver->Smtp().maxConnectionsPerAddress;
}
