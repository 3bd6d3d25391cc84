#include "db/DbConnection.h"

#include <cctype>
#include <cstdio>

#include "db/DbErrorCodes.h"
#include "platform/LocalTime.h"
#include "platform/Paths.h"

std::unique_ptr<CDbConnection> MakeSqliteConnection(const std::string& path, bool createMissing,
                                                    int connectTimeoutSeconds);
std::unique_ptr<CDbConnection> MakePgConnection(const std::string& conninfo, int connectTimeoutSeconds);

namespace {
constexpr const char* kSqlitePrefix = "sqlite:";

bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// "host=db dbname=kova ...": the first word is a keyword followed by '='.
bool IsKeywordValueForm(const std::string& text) {
    const size_t start = text.find_first_not_of(" \t");
    if (start == std::string::npos) return false;
    size_t end = start;
    while (end < text.size() &&
           (std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '_'))
        ++end;
    const size_t equals = text.find_first_not_of(" \t", end);
    return end > start && equals != std::string::npos && text[equals] == '=';
}
}  // namespace

std::string ConnectionStringFormError(const std::string& connectionString) {
    if (StartsWith(connectionString, kSqlitePrefix) ||
        StartsWith(connectionString, "postgresql://") ||
        StartsWith(connectionString, "postgres://") || IsKeywordValueForm(connectionString))
        return {};
    return "unknown connection string form \"" + connectionString.substr(0, 40) +
           "\": use sqlite:PATH or a PostgreSQL URI (postgresql://...)";
}

DbEngine CDbConnection::EngineOf(const std::string& connectionString) {
    return connectionString.rfind(kSqlitePrefix, 0) == 0 ? DbEngine::SQLite : DbEngine::PostgreSQL;
}

const char* CDbConnection::SourceName(DbEngine engine) {
    return engine == DbEngine::SQLite ? "SQLite" : "PostgreSQL";
}

std::unique_ptr<CDbConnection> CDbConnection::Connect(const CDbTarget& target,
                                                      int connectTimeoutSeconds) {
    const std::string& connectionString = target.connectionString;
    DbEngine engine = EngineOf(connectionString);
    if (engine == DbEngine::SQLite) {
        std::string path = connectionString.substr(std::char_traits<char>::length(kSqlitePrefix));
        if (path.empty()) throw MakeDbError(dbcode::kFail, "SQLite", "The connection string names no database file.");
        // Only a relative path needs its folder; the executable's when the target names none.
        if (path[0] != '/')
            path = (target.baseFolder.empty() ? platform::ExecutableFolder() : target.baseFolder) +
                   "/" + path;
        return MakeSqliteConnection(path, target.createMissingSqlite, connectTimeoutSeconds);
    }
    if (connectionString.empty())
        throw MakeDbError(dbcode::kFail, "PostgreSQL", "The connection string is empty.");
    if (std::string error = ConnectionStringFormError(connectionString); !error.empty())
        throw MakeDbError(dbcode::kFail, "PostgreSQL", error);
    return MakePgConnection(connectionString, connectTimeoutSeconds);
}

void CDbConnection::Rollback() noexcept {
    try {
        FlushDeferred();
    } catch (...) {
        // The failed row goes with the rest of the transaction.
    }
    try {
        Execute("ROLLBACK", {}, false);
    } catch (...) {
        // The transaction is gone with the connection; nothing is left to undo.
    }
}

std::string OleDateToDbText(double oleDate) {
    platform::LocalTime lt = platform::FromOleDate(oleDate);
    char buffer[64];
    std::snprintf(buffer, sizeof(buffer), "%04d-%02d-%02d %02d:%02d:%02d.%03d", lt.year, lt.month, lt.day, lt.hour,
                  lt.minute, lt.second, lt.milliseconds);
    return buffer;
}

bool DbTextToOleDate(const std::string& text, double& oleDate) {
    platform::LocalTime lt;
    char sep = 0;
    int consumed = 0;
    if (std::sscanf(text.c_str(), "%4d-%2d-%2d%c%2d:%2d:%2d%n", &lt.year, &lt.month, &lt.day, &sep, &lt.hour,
                    &lt.minute, &lt.second, &consumed) != 7 ||
        (sep != ' ' && sep != 'T'))
        return false;
    if (lt.month < 1 || lt.month > 12 || lt.day < 1 || lt.day > 31 || lt.hour > 23 || lt.minute > 59 ||
        lt.second > 60)
        return false;
    size_t i = static_cast<size_t>(consumed);
    if (i < text.size() && text[i] == '.') {
        // Fraction of a second: keep milliseconds, rounding away the rest.
        double scale = 100.0, ms = 0.0;
        for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, scale /= 10.0) ms += (text[i] - '0') * scale;
        lt.milliseconds = static_cast<int>(ms + 0.5);
        if (lt.milliseconds >= 1000) lt.milliseconds = 999;
    }
    oleDate = platform::ToOleDate(lt);
    return true;
}
