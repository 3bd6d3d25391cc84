#include "config/SettingsDb.h"

#include "config/IntText.h"
#include "config/ServiceSettings.h"
#include "db/DbAccess.h"
#include "db/DbConnection.h"
#include "db/DbOpenScope.h"
#include "db/DbOperatorQueries.h"
#include "log/ServiceLogs.h"

namespace settingsdb {

namespace {

constexpr int kConnectAttempts = 3;
constexpr int kSendProcessVersion = 470;  // schema version from which SendProcess rows exist

// The first line of an engine's message: the start's one line on standard error.
std::string OneLineText(const std::string& text) {
    std::string line = text.substr(0, text.find_first_of("\r\n"));
    return line.empty() ? "unknown error" : line;
}

std::string ErrorText(const CDbError& error) {
    return OneLineText(error.Description().empty() ? error.ErrorMessage() : error.Description());
}

}  // namespace

std::string TestConnection(const CDbTarget& database, CLogFile& sysErr,
                           const std::function<void()>& pause) {
    CDbAccess db(database);
    std::string lastError;
    for (int attempt = 1; attempt <= kConnectAttempts; ++attempt) {
        try {
            CDbOpenScope open(db);
            return {};
        } catch (const CDbError& e) {
            sysErr.LogComError("CAppConfig::TestDBConn", e);
            lastError = e.Description().empty() ? e.ErrorMessage() : e.Description();
            // A database that was never made does not appear by waiting.
            if (lastError.rfind(kDatabaseNotInitialised, 0) == 0) return OneLineText(lastError);
        }
        if (attempt < kConnectAttempts && pause) pause();
    }
    return "cannot connect to the database: " + OneLineText(lastError);
}

std::string CheckSchemaPresent(const CDbTarget& database, CServiceLogs& logs) {
    CDbAccess db(database);
    std::string error;
    try {
        CDbOpenScope open(db);
        if (dbops::DatabaseInitialised(db)) return {};
        error = kDatabaseNotInitialised;
    } catch (const CDbError& e) {
        logs.SysErr().LogComError("CAppConfig::CheckSchemaPresent", e);
        error = "cannot read the database: " + ErrorText(e);
    }
    logs.Activity().Write(LogSource::kService, LogCode::kStartUp, "%s\r\n", error.c_str());
    return error;
}

void ReadSchemaVersion(const CDbTarget& database, CServiceSettings& settings, CLogFile& sysErr) {
    CDbAccess db(database);
    try {
        CDbOpenScope open(db);
        std::string value;
        // A database without the row predates versioning: 0.
        settings.SetDbVersion(db.GetGlobalConfig("Version", value) ? ParseIntLikeWtoi(value) : 0);
    } catch (const CDbError& e) {
        sysErr.LogComError("CAppConfig::ReadSchemaVersion", e);
    }
}

bool LoadReceiverSettings(const CDbTarget& database, CServiceSettings& settings, CLogFile& sysErr) {
    bool portSeen = false;
    CDbAccess db(database);
    try {
        CDbOpenScope open(db);
        // The rows arrive whole and are applied in their order, so a list row is judged by
        // the Listen value before it.
        if (RecordsetPtr rows = db.SmtpConfigSelectAll()) {
            SettingRows read;
            for (; !rows->IsEOF(); rows->MoveNext())
                read.emplace_back(rows->GetString("s_attr_name"), rows->GetString("s_attr_value"));
            rows->Close();
            portSeen = settings.ApplyRows(read);
        }
        if (settings.DbVersion() >= kSendProcessVersion) db.SendProcessDeleteOwn();
    } catch (const CDbError& e) {
        sysErr.LogComError("CAppConfig::LoadSmtprConfig", e);
    }
    return portSeen;
}

}  // namespace settingsdb
