// Database steps of the configuration: the connection test, the schema version and
// the SMTP receiver settings.
#include <utility>
#include <vector>

#include "config/AppConfig.h"
#include "db/DbAccess.h"
#include "db/DbConnection.h"
#include "db/DbOperatorQueries.h"

namespace {
constexpr int kConnectAttempts = 3;
constexpr int kSendProcessVersion = 470;  // schema version from which SendProcess rows exist
}  // namespace

// The first line of an engine's message: the start's one line on standard error.
static std::string OneLineText(const std::string& text) {
    std::string line = text.substr(0, text.find_first_of("\r\n"));
    return line.empty() ? "unknown error" : line;
}

// A relative "sqlite:PATH" names a file in the program folder.
static void UseProgramFolderForDatabase(const std::string& programFolder) {
    if (!programFolder.empty()) CDbAccess::SetBaseFolder(programFolder);
}

bool CAppConfig::TestDBConn() {
    UseProgramFolderForDatabase(m_folders.program);
    CDbAccess db(m_settings.ConnString());
    std::string lastError;
    for (int attempt = 1; attempt <= kConnectAttempts; ++attempt) {
        try {
            db.Open();
            db.Close();
            return true;
        } catch (const CDbError& e) {
            GetSysErrLog()->LogComError("CAppConfig::TestDBConn", e);
            lastError = e.Description().empty() ? e.ErrorMessage() : e.Description();
            db.Close();
            // A database that was never made does not appear by waiting.
            if (lastError.rfind(kDatabaseNotInitialised, 0) == 0) {
                m_startError = OneLineText(lastError);
                return false;
            }
        }
        if (attempt < kConnectAttempts && m_retryPause) m_retryPause();
    }
    m_startError = "cannot connect to the database: " + OneLineText(lastError);
    return false;
}

bool CAppConfig::CheckSchemaPresent() {
    UseProgramFolderForDatabase(m_folders.program);
    CDbAccess db(m_settings.ConnString());
    try {
        db.Open();
        const bool present = dbops::DatabaseInitialised(db);
        db.Close();
        if (present) return true;
        m_startError = kDatabaseNotInitialised;
    } catch (const CDbError& e) {
        GetSysErrLog()->LogComError("CAppConfig::CheckSchemaPresent", e);
        m_startError = "cannot read the database: " +
                       OneLineText(e.Description().empty() ? e.ErrorMessage() : e.Description());
        db.Close();
    }
    GetActivityLog()->Write(LogSource::kService, LogCode::kStartUp, "%s\r\n", m_startError.c_str());
    return false;
}

void CAppConfig::ReadSchemaVersion() {
    UseProgramFolderForDatabase(m_folders.program);
    CDbAccess db(m_settings.ConnString());
    try {
        db.Open();
        std::string value;
        // A database without the row predates versioning: 0.
        m_settings.SetDbVersion(db.GetGlobalConfig("Version", value) ? ParseIntLikeWtoi(value) : 0);
        db.Close();
    } catch (const CDbError& e) {
        GetSysErrLog()->LogComError("CAppConfig::ReadSchemaVersion", e);
        db.Close();
    }
}

bool CAppConfig::LoadSmtprConfig() {
    UseProgramFolderForDatabase(m_folders.program);
    bool portSeen = false;
    CDbAccess db(m_settings.ConnString());
    try {
        db.Open();
        // The rows arrive whole; they are applied in their order under the
        // configuration lock, so a list row is judged by the Listen value before it.
        if (RecordsetPtr rows = db.SmtpConfigSelectAll()) {
            std::vector<std::pair<std::string, std::string>> settings;
            for (; !rows->IsEOF(); rows->MoveNext())
                settings.emplace_back(rows->GetString("s_attr_name"),
                                      rows->GetString("s_attr_value"));
            rows->Close();
            portSeen = ApplySettingRows(settings);
        }
        if (m_settings.DbVersion() >= kSendProcessVersion) db.SendProcessDeleteAll();
        db.Close();
    } catch (const CDbError& e) {
        // Settings applied before the error stay applied.
        GetSysErrLog()->LogComError("CAppConfig::LoadSmtprConfig", e);
        db.Close();
    }
    return portSeen;
}
