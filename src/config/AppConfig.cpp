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
CAppConfig* g_instance = nullptr;
constexpr size_t kMaxPath = 260;
}  // namespace

int ParseIntLikeWtoi(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' ||
                               text[i] == '\r' || text[i] == '\v' || text[i] == '\f'))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    long long value = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        value = value * 10 + (text[i] - '0');
        if (value > static_cast<long long>(INT_MAX) + 1)
            value = static_cast<long long>(INT_MAX) + 1;
    }
    if (negative) value = -value;
    if (value > INT_MAX) value = INT_MAX;
    if (value < INT_MIN) value = INT_MIN;
    return static_cast<int>(value);
}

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

CLogFile* CAppConfig::GetActivityLog() {
    static CLogFile closed("", "", "/nonexistent-folder", "");
    return m_activityLog ? m_activityLog.get() : &closed;
}

CLogFile* CAppConfig::GetSysErrLog() {
    static CLogFile closed("", "", "/nonexistent-folder", "");
    return m_sysErrLog ? m_sysErrLog.get() : &closed;
}

bool CAppConfig::InitFolders(const std::string& programFolder) {
    if (programFolder.empty() || programFolder.size() > kMaxPath) {
        m_startError = "the program folder \"" + programFolder.substr(0, kMaxPath) +
                       "\" is empty or longer than 260 characters";
        return false;
    }
    m_programFolder = programFolder;
    while (m_programFolder.size() > 1 && m_programFolder.back() == '/') m_programFolder.pop_back();
    m_tempFolder = m_programFolder + "/TempFiles/SMTPR";
    m_logFolder = m_programFolder + "/LogFiles/SMTPR";
    m_campaignFolder = m_programFolder + "/Campaign";
    m_securePdfFolder = m_programFolder + "/SecurePDF";
    for (const std::string* folder :
         {&m_tempFolder, &m_logFolder, &m_campaignFolder, &m_securePdfFolder}) {
        if (folder->size() > kMaxPath) {
            m_startError = "the folder " + *folder + " is longer than 260 characters";
            return false;
        }
        // Missing parents are created too: a fresh install must not run without its logs.
        // A folder that cannot be made or written to stops the start: the service would
        // run without logs or lose the mail it accepts.
        int error = platform::MakeDirectories(*folder) ? platform::FolderWritableError(*folder)
                                                       : (errno ? errno : ENOTDIR);
        if (error != 0) {
            m_startError = "cannot use the folder " + *folder + ": " +
                           platform::SystemErrorText(error) + " (check \"" +
                           settingname::kProgramFolder + "\" and the folder's owner)";
            return false;
        }
    }
    return true;
}

void CAppConfig::CreateLogFiles(platform::LocalClock clock) {
    m_activityLog = std::make_unique<CLogFile>("KOVA Zozadu SMTP Receiver", "4.0", m_logFolder,
                                               "%04d%02d%02d.log", clock);
    m_sysErrLog = std::make_unique<CLogFile>("KOVA Zozadu SMTP Receiver", "4.0", m_logFolder,
                                             "SysErr_%04d%02d%02d.log", clock);
}

bool CAppConfig::ReadConnectionString(const CSettingsFile& settings) {
    m_connString.clear();
    if (auto value = settings.Get(settingname::kConnString); value && value->size() <= 512)
        m_connString = *value;
    if (m_connString.empty()) {
        GetActivityLog()->WriteLine("%d,%d,%s\r\n", 1, 3,
                                    "Cannot read database connection string.");
        m_startError = "the settings file " + m_settingsPath + " has no \"" +
                       settingname::kConnString + "\" (at most 512 characters)";
        return false;
    }
    if (std::string form = ConnectionStringFormError(m_connString); !form.empty()) {
        GetActivityLog()->WriteLine("%d,%d,%s\r\n", 1, 3,
                                    "Cannot read database connection string.");
        m_startError = form;
        return false;
    }
    return true;
}

void CAppConfig::BuildGreeting() {
    std::string host = platform::FullyQualifiedHostName();
    if (host.empty()) host = "localhost";
    m_greeting = (host + " ESMTP KOVA Zozadu Server").substr(0, kMaxPath);
}

void CAppConfig::CheckKeyContainer() {
    CLogFile* log = GetActivityLog();
    int error = platform::AcquireDefaultKeyset();
    if (error == 0) {
        log->WriteLine("%d,%d,%s\r\n", 1, 3, "Acquired crypt context successfully.");
        return;
    }
    log->WriteLine("%d,%d,Cannot acquire crypt context(%x).\r\n", 1, 3, error);
    error = platform::CreateDefaultKeyset();
    if (error == 0)
        log->WriteLine("%d,%d,%s\r\n", 1, 3, "Created a new key container successfully.");
    else
        log->WriteLine("%d,%d,Cannot create a new key container(%x).\r\n", 1, 3, error);
}

// Accepted XDATA uploads (the batch and the side file with its transfer key) outlive a stop:
// the relay takes them back at start. Everything else of an earlier run goes.
void CAppConfig::ClearTempFolder() {
    platform::RemoveFolderEntriesExcept(m_tempFolder, {kXdataFileSuffix, kXdataSideFileSuffix});
}

std::string CAppConfig::GetFileSetting(const std::string& name, const std::string& fallback) const {
    auto value = m_settingsFile.Get(name);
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
    if (!InitFolders(programFolder) || !LockProgramFolder()) return false;
    // Nothing survives in the temporary folder from an earlier run.
    ClearTempFolder();
    CreateLogFiles();
    if (!ReadConnectionString(m_settingsFile)) return false;
    BuildGreeting();
    CheckKeyContainer();
    if (!TestDBConn() || !CheckSchemaPresent()) return false;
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
    const std::string path = m_programFolder + "/" + kPidFileName;
    const int error = m_instanceLock.Acquire(path);
    if (error == 0) return true;
    // A second service on the same folder would empty the first one's temporary folder
    // and share its message stores.
    if (error == EWOULDBLOCK) {
        auto holder = platform::CPidLock::Holder(path);
        m_startError = "another kovaziruzo4" +
                       (holder ? " (pid " + std::to_string(holder->pid) + ")" : std::string()) +
                       " runs on the program folder " + m_programFolder;
    } else {
        m_startError = "cannot lock " + path + ": " + platform::SystemErrorText(error);
    }
    return false;
}

std::string CAppConfig::GetCommandEventName() const {
    return GetFileSetting(settingname::kCommandEvent, CommandEventNameFor(m_settingsPath));
}

void CAppConfig::SetListeningOn(const std::string& address, uint16_t port) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_listeningAddress = address;
    m_listeningPort = port;
    // The admin tool's status reads where the running service listens from here.
    m_instanceLock.SetDetails("listening on " + address + ":" + std::to_string(port) + "\n");
}

std::pair<std::string, uint16_t> CAppConfig::GetListeningOn() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return {m_listeningAddress, m_listeningPort};
}

SmtpSettings CAppConfig::GetSmtpSettings() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_smtp;
}
int CAppConfig::GetListen() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_smtp.listen;
}
int CAppConfig::GetAuthType() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_smtp.authType;
}
int CAppConfig::GetKeepLogDay() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_smtp.keepLogDay;
}
int CAppConfig::GetEventKeepLogDay() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_smtp.eventKeepLogDay;
}
uint32_t CAppConfig::GetMaxMessageSize() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_smtp.maxMessageSize;
}
uint32_t CAppConfig::GetMaxXdataSize() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_smtp.maxXdataSize;
}

void CAppConfig::GetConnectionLimits(int& total, int& perAddress) const {
    std::lock_guard<std::mutex> lock(m_lock);
    total = m_smtp.maxConnections;
    perAddress = m_smtp.maxConnectionsPerAddress;
}

bool CAppConfig::ApplySettingRows(const std::vector<std::pair<std::string, std::string>>& rows) {
    bool portSeen = false;
    std::lock_guard<std::mutex> lock(m_lock);
    for (const auto& [name, value] : rows) {
        if (name == "ServerIP") {
            platform::BoundedAssign(m_smtp.serverIp, value, 15);
        } else if (name == "ServerPort") {
            m_smtp.serverPort =
                static_cast<uint16_t>(static_cast<unsigned>(ParseIntLikeWtoi(value)) & 0xFFFFu);
            portSeen = true;
        } else if (name == "Listen") {
            m_smtp.listen = ParseIntLikeWtoi(value);
        } else if (name == "ListenDenyIPs") {
            // Judged by the Listen value current at this row: the lists depend on row order.
            if (m_smtp.listen == 0) m_ipFilter.LoadList(value);
        } else if (name == "ListenAllowIPs") {
            if (m_smtp.listen == 1) m_ipFilter.LoadList(value);
        } else if (name == "AuthType") {
            m_smtp.authType = ParseIntLikeWtoi(value);
        } else if (name == "AuthLoginId") {
            platform::BoundedAssign(m_smtp.authLoginId, value, 64);
        } else if (name == "AuthLoginPwd") {
            platform::BoundedAssign(m_smtp.authLoginPwd, value, 128);
        } else if (name == "KeepLogDay") {
            m_smtp.keepLogDay = ParseIntLikeWtoi(value);
        } else if (name == "EventKeepLogDay") {
            m_smtp.eventKeepLogDay = ParseIntLikeWtoi(value);
        } else if (name == "MaxConnections") {
            m_smtp.maxConnections = ParseIntLikeWtoi(value);
        } else if (name == "MaxConnectionsPerAddress") {
            m_smtp.maxConnectionsPerAddress = ParseIntLikeWtoi(value);
        } else if (name == "MaxMessageSize") {
            int size = ParseIntLikeWtoi(value);
            if (size > 0) m_smtp.maxMessageSize = static_cast<uint32_t>(size);
        } else if (name == "MaxXdataSize") {
            int size = ParseIntLikeWtoi(value);
            if (size > 0) m_smtp.maxXdataSize = static_cast<uint32_t>(size);
        }
    }
    return portSeen;
}
