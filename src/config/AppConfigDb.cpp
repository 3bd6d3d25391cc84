// Database steps of the configuration: the connection test, the schema version and
// the SMTP receiver settings.
#include "config/AppConfig.h"
#include "config/SettingsDb.h"

// Sets the database rules from the program folder and the create-missing-SQLite flag before
// testing. The test's error text is kept in m_startError, and an empty text means success.
bool CAppConfig::TestDBConn() {
    m_settings.SetDatabaseRules(m_folders.program, m_createMissingSqlite);
    m_startError = settingsdb::TestConnection(m_settings.Database(), m_logs.SysErr(), m_retryPause);
    return m_startError.empty();
}

// Sets the database rules itself, so it does not depend on TestDBConn having run first. A missing
// schema leaves its reason in m_startError.
bool CAppConfig::CheckSchemaPresent() {
    m_settings.SetDatabaseRules(m_folders.program, m_createMissingSqlite);
    m_startError = settingsdb::CheckSchemaPresent(m_settings.Database(), m_logs);
    return m_startError.empty();
}

// Stores the version into m_settings. Errors go only to the system error log; the caller learns
// nothing.
void CAppConfig::ReadSchemaVersion() {
    settingsdb::ReadSchemaVersion(m_settings.Database(), m_settings, m_logs.SysErr());
}

bool CAppConfig::LoadSmtprConfig() {
    return settingsdb::LoadReceiverSettings(m_settings.Database(), m_settings, m_logs.SysErr());
}
