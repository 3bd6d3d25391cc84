#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "config/SettingsFile.h"
#include "ipfilter/IpFilter.h"
#include "log/LogFile.h"
#include "platform/PidLock.h"

// The SMTP receiver settings, copied as a whole by GetSmtpSettings.
struct SmtpSettings {
    std::string serverIp;  // at most 15 characters; empty = every address
    uint16_t serverPort = 6700;
    int listen = 1;  // 0 deny-list mode, anything else allow-list mode
    int authType = 3;
    std::string authLoginId;   // at most 64 characters
    std::string authLoginPwd;  // at most 128 characters
    int keepLogDay = 7;
    int eventKeepLogDay = 30;
    uint32_t maxMessageSize = 32u * 1024 * 1024;  // DATA bodies beyond this get 552
    uint32_t maxXdataSize = 1024u * 1024 * 1024;  // XDATA PUT announcing more gets 552
    // Connections served at once, in all and from one client address; beyond either the
    // greeting is 421. 0 or less: no limit.
    int maxConnections = 2000;
    int maxConnectionsPerAddress = 200;
};

// An accepted XDATA upload in the temporary folder: "{GUID}.xdat" holds the batch, and
// "{GUID}.xkey" beside it its transfer key, whether it is released and when it came.
inline constexpr const char* kXdataFileSuffix = ".xdat";
inline constexpr const char* kXdataSideFileSuffix = ".xkey";

// _wtoi: leading blanks, optional sign, decimal digits; anything else gives 0.
int ParseIntLikeWtoi(const std::string& text);

// The one process-wide configuration: folders, connection string, greeting, the SMTP
// settings under the configuration lock, the schema version, the log files, the IP filter.
class CAppConfig {
public:
    static CAppConfig* GetInstance();
    static void DestroyInstance();

    CAppConfig();
    ~CAppConfig();

    // Where the settings file is read from (the -config option); before Init.
    void SetSettingsPath(std::string path) { m_settingsPath = std::move(path); }
    const std::string& GetSettingsPath() const { return m_settingsPath; }

    // The start-up sequence; false makes the service stop itself, and StartError() then
    // says in one line what failed and what fixes it.
    bool Init();
    const std::string& StartError() const { return m_startError; }
    // Steps of Init that tests also run on their own.
    bool InitFolders(const std::string& programFolder);
    void CreateLogFiles(platform::LocalClock clock = platform::NowLocalPerSecond);
    bool ReadConnectionString(const CSettingsFile& settings);
    void BuildGreeting();
    void CheckKeyContainer();
    void ClearTempFolder();
    // False (with StartError) when another service runs on the program folder.
    bool LockProgramFolder();
    bool TestDBConn();
    // False (with StartError) when the database has no tables of this product.
    bool CheckSchemaPresent();
    void ReadSchemaVersion();
    bool LoadSmtprConfig();
    // Applies settings rows in the given order, under the configuration lock;
    // true when a ServerPort row was among them.
    bool ApplySettingRows(const std::vector<std::pair<std::string, std::string>>& rows);

    // Accessors under the configuration lock.
    SmtpSettings GetSmtpSettings() const;
    int GetListen() const;
    int GetAuthType() const;
    int GetKeepLogDay() const;
    int GetEventKeepLogDay() const;
    uint32_t GetMaxMessageSize() const;
    uint32_t GetMaxXdataSize() const;
    // MaxConnections and MaxConnectionsPerAddress, read together.
    void GetConnectionLimits(int& total, int& perAddress) const;

    // The file in the program folder that the running service holds locked, with its pid.
    static constexpr const char* kPidFileName = "kovaziruzo4.pid";

    // Fixed after Init; read without the lock.
    const std::string& GetConnString() const { return m_connString; }
    const std::string& GetProgramFolder() const { return m_programFolder; }
    const std::string& GetTempFolder() const { return m_tempFolder; }
    const std::string& GetLogFolder() const { return m_logFolder; }
    const std::string& GetCampaignFolder() const { return m_campaignFolder; }
    const std::string& GetSecurePdfFolder() const { return m_securePdfFolder; }
    const std::string& GetGreeting() const { return m_greeting; }
    int GetDbVersion() const { return m_dbVersion; }
    void SetDbVersion(int version) { m_dbVersion = version; }
    void SetConnString(std::string connString) { m_connString = std::move(connString); }
    // The command event shared with the admin tool: "Command Event" of the settings file,
    // else a name derived from the settings file's path (see CommandEventNameFor).
    std::string GetCommandEventName() const;
    // The address and port the listener was opened on: settings that differ from them take
    // effect only at the next start.
    void SetListeningOn(const std::string& address, uint16_t port);
    std::pair<std::string, uint16_t> GetListeningOn() const;
    // Further names of the settings file (sender option, tool paths), empty when absent.
    std::string GetFileSetting(const std::string& name, const std::string& fallback = {}) const;

    // Never null: before the log files exist records go to a closed writer and are dropped.
    CLogFile* GetActivityLog();
    CLogFile* GetSysErrLog();
    CIpFilter* GetIpFilter() { return &m_ipFilter; }

    // Pause between the connection test's attempts; tests shorten it.
    void SetRetryPause(std::function<void()> pause) { m_retryPause = std::move(pause); }

private:
    std::string m_settingsPath = CSettingsFile::kDefaultPath;
    CSettingsFile m_settingsFile;
    std::string m_connString;
    std::string m_programFolder;
    std::string m_tempFolder;
    std::string m_logFolder;
    std::string m_campaignFolder;
    std::string m_securePdfFolder;
    std::string m_greeting;
    std::unique_ptr<CLogFile> m_activityLog;
    std::unique_ptr<CLogFile> m_sysErrLog;
    mutable std::mutex m_lock;
    SmtpSettings m_smtp;
    CIpFilter m_ipFilter;
    int m_dbVersion = 300;
    std::function<void()> m_retryPause;
    std::string m_startError;
    platform::CPidLock m_instanceLock;
    std::string m_listeningAddress;
    uint16_t m_listeningPort = 0;
};

// Short forms used everywhere a record is written.
inline CLogFile* ActivityLog() { return CAppConfig::GetInstance()->GetActivityLog(); }
inline CLogFile* SysErrLog() { return CAppConfig::GetInstance()->GetSysErrLog(); }
