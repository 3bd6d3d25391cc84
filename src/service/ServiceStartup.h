#pragma once
#include <functional>
#include <string>
#include <vector>

#include "config/SettingsCatalog.h"
#include "config/SettingsFile.h"
#include "platform/LocalTime.h"

class CServiceLogs;
class CServiceSettings;
struct CServiceFolders;
namespace platform {
class CPidLock;
}

// The steps that bring the service's settings, folders and logs up before anything else
// starts: the settings file, the folders, the lock on the program folder, the temporary
// folder emptied, the logs, the connection string, the greeting, the key file, the database
// checks and the receiver settings. It fills the objects it is given and owns none of them.
class CServiceStartup {
public:
    struct Parts {
        CServiceLogs& logs;
        CServiceSettings& settings;
        CServiceFolders& folders;
        platform::CPidLock& pidLock;
    };
    explicit CServiceStartup(Parts parts);

    // Where the settings file is read from (the -config option).
    void SetSettingsPath(std::string path) { m_settingsPath = std::move(path); }
    // Whether a SQLite file that does not exist is made (tests); the service says no.
    void SetCreateMissingSqlite(bool create) { m_createMissingSqlite = create; }
    // Pause between the connection test's attempts; tests shorten it.
    void SetRetryPause(std::function<void()> pause) { m_retryPause = std::move(pause); }

    // The whole sequence; false makes the service stop itself, and StartError() then says
    // in one line what failed and what fixes it.
    bool Init();
    const std::string& StartError() const { return m_startError; }

    // Steps of Init that tests also run on their own.
    bool InitFolders(const std::string& programFolder);
    void CreateLogFiles(platform::LocalClock clock = platform::NowLocalPerSecond);
    // The "Log Time Format" and "Log JSON" settings, applied to both logs; false on a bad value.
    bool ApplyLogFormat(const CSettingsFile& settings);
    bool ReadConnectionString(const CSettingsFile& settings);
    void BuildGreeting();
    void CheckKeyContainer();
    // Accepted XDATA uploads outlive a stop; everything else of an earlier run goes.
    void ClearTempFolder();
    // False (with StartError) when another service runs on the program folder.
    bool LockProgramFolder();
    bool TestDBConn();
    // False (with StartError) when the database has no tables of this product.
    bool CheckSchemaPresent();
    // Registers this node, unless the database lacks the node tables or a live node keeps
    // another zone.
    bool JoinNodes();
    void ReadSchemaVersion();
    // True when the settings rows were read with their ServerPort row.
    bool LoadSmtprConfig();

private:
    void ReportSettingsWarnings(const std::vector<SettingsFinding>& findings);

    Parts m_parts;
    std::string m_settingsPath = CSettingsFile::kDefaultPath;
    bool m_createMissingSqlite = true;
    std::function<void()> m_retryPause;
    std::string m_startError;
};
