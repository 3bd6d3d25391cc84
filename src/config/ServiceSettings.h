#pragma once
#include <memory>
#include <mutex>
#include <string>

#include "config/ReceiverSettings.h"
#include "config/SettingsFile.h"
#include "db/DbTarget.h"

// What the service is set up with: the settings file, the facts read once at start (the
// connection string, the schema version, the greeting) and the receiver settings of the
// database, which a reload replaces as a whole. The start-up fills the first two groups
// before any other thread runs; from then on they are only read.
class CServiceSettings {
public:
    CServiceSettings() = default;
    CServiceSettings(std::string settingsPath, CSettingsFile file);
    CServiceSettings(const CServiceSettings&) = delete;
    CServiceSettings& operator=(const CServiceSettings&) = delete;

    // The file as the start-up has read it; before other threads run.
    void SetFile(std::string settingsPath, CSettingsFile file) {
        m_settingsPath = std::move(settingsPath);
        m_file = std::move(file);
    }
    const std::string& SettingsPath() const { return m_settingsPath; }
    // A value of the settings file, fallback when the name is absent.
    std::string FileValue(const std::string& name, const std::string& fallback = {}) const;
    // The command event shared with the admin tool: "Command Event" of the settings file,
    // else a name derived from the settings file's path (see CommandEventNameFor).
    std::string CommandEventName() const;

    const std::string& ConnString() const { return m_database.connectionString; }
    void SetConnString(std::string connString) {
        m_database.connectionString = std::move(connString);
    }
    // The database with the rules it is opened by (relative SQLite paths from the program
    // folder, no database made where none is).
    const CDbTarget& Database() const { return m_database; }
    void SetDatabaseRules(std::string baseFolder, bool createMissingSqlite) {
        m_database.baseFolder = std::move(baseFolder);
        m_database.createMissingSqlite = createMissingSqlite;
    }
    // This node's name among those sharing the database; the rows it writes carry it.
    const std::string& NodeName() const { return m_database.node; }
    void SetNodeName(std::string node) { m_database.node = std::move(node); }
    int DbVersion() const { return m_dbVersion; }
    void SetDbVersion(int version) { m_dbVersion = version; }
    const std::string& Greeting() const { return m_greeting; }
    void SetGreeting(std::string greeting) { m_greeting = std::move(greeting); }

    // The receiver settings in effect now; the object stays valid for as long as it is held.
    std::shared_ptr<const CReceiverSettings> Receiver() const;
    SmtpSettings Smtp() const { return Receiver()->Smtp(); }
    // Applies settings rows on top of the current ones and publishes the result; true when a
    // ServerPort row was among them.
    bool ApplyRows(const SettingRows& rows);

private:
    std::string m_settingsPath = CSettingsFile::kDefaultPath;
    CSettingsFile m_file;
    CDbTarget m_database;
    int m_dbVersion = 300;
    std::string m_greeting;
    mutable std::mutex m_lock;  // guards m_receiver
    std::shared_ptr<const CReceiverSettings> m_receiver = std::make_shared<CReceiverSettings>();
};
