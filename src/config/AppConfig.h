#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "config/IntText.h"
#include "config/ListeningOn.h"
#include "config/ServiceFolders.h"
#include "config/ServiceSettings.h"
#include "config/SettingsFile.h"
#include "ipfilter/IpFilter.h"
#include "log/LogFile.h"
#include "log/ServiceLogs.h"
#include "platform/PidLock.h"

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
    bool ApplySettingRows(const SettingRows& rows) { return m_settings.ApplyRows(rows); }

    // The pieces the configuration is made of, for components that take them directly.
    CServiceLogs& Logs() { return m_logs; }
    CServiceSettings& Settings() { return m_settings; }
    const CServiceFolders& Folders() const { return m_folders; }
    CListeningOn& Listening() { return m_listening; }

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
    // The database with the rules it is opened by.
    const CDbTarget& GetConnString() const { return m_settings.Database(); }
    const std::string& GetProgramFolder() const { return m_folders.program; }
    const std::string& GetTempFolder() const { return m_folders.temp; }
    const std::string& GetLogFolder() const { return m_folders.log; }
    const std::string& GetCampaignFolder() const { return m_folders.campaign; }
    const std::string& GetSecurePdfFolder() const { return m_folders.securePdf; }
    const std::string& GetGreeting() const { return m_settings.Greeting(); }
    int GetDbVersion() const { return m_settings.DbVersion(); }
    void SetDbVersion(int version) { m_settings.SetDbVersion(version); }
    void SetConnString(std::string connString) { m_settings.SetConnString(std::move(connString)); }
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
    // The filter of the settings in effect now.
    const CIpFilter* GetIpFilter() { return &m_settings.Receiver()->IpFilter(); }

    // Whether a SQLite file that does not exist is made (the default); the service says no.
    void SetCreateMissingSqlite(bool create) { m_createMissingSqlite = create; }
    // Pause between the connection test's attempts; tests shorten it.
    void SetRetryPause(std::function<void()> pause) { m_retryPause = std::move(pause); }

private:
    std::string m_settingsPath = CSettingsFile::kDefaultPath;
    CSettingsFile m_settingsFile;
    CServiceLogs m_logs;
    CServiceSettings m_settings;
    CServiceFolders m_folders;
    CListeningOn m_listening;
    std::function<void()> m_retryPause;
    bool m_createMissingSqlite = true;
    std::string m_startError;
    platform::CPidLock m_instanceLock;
};

// Short forms used everywhere a record is written.
inline CLogFile* ActivityLog() { return CAppConfig::GetInstance()->GetActivityLog(); }
inline CLogFile* SysErrLog() { return CAppConfig::GetInstance()->GetSysErrLog(); }
