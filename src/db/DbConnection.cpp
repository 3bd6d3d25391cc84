#include "db/DbConnection.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "db/DbErrorCodes.h"
#include "platform/LocalTime.h"
#include "platform/Paths.h"

std::unique_ptr<CDbConnection> MakeSqliteConnection(const std::string& path, bool createMissing,
                                                    int connectTimeoutSeconds);
std::unique_ptr<CDbConnection> MakePgConnection(const std::string& conninfo,
                                                int connectTimeoutSeconds);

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

// The scheme a string starts with ("mysql" of "mysql://db"), or nothing: the rest of a
// connection string may hold a password, so no more of it is ever repeated in a message.
std::string SchemeOf(const std::string& text) {
    size_t end = 0;
    while (end < text.size() && end < 20 &&
           (std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '+' ||
            text[end] == '-' || text[end] == '.'))
        ++end;
    if (end == 0 || end >= text.size() || text[end] != ':' ||
        !std::isalpha(static_cast<unsigned char>(text[0])))
        return {};
    return text.substr(0, end);
}
}  // namespace

std::string ConnectionStringFormError(const std::string& connectionString) {
    if (StartsWith(connectionString, kSqlitePrefix) ||
        StartsWith(connectionString, "postgresql://") ||
        StartsWith(connectionString, "postgres://") || IsKeywordValueForm(connectionString))
        return {};
    const std::string scheme = SchemeOf(connectionString);
    return "unknown connection string form" +
           (scheme.empty() ? std::string() : " \"" + scheme + ":...\"") +
           ": use sqlite:PATH, a PostgreSQL URI (postgresql://...) or libpq's keyword=value "
           "form (host=... dbname=...)";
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
        if (path.empty())
            throw MakeDbError(dbcode::kFail, "SQLite",
                              "The connection string names no database file.");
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
    std::snprintf(buffer, sizeof(buffer), "%04d-%02d-%02d %02d:%02d:%02d.%03d", lt.year, lt.month,
                  lt.day, lt.hour, lt.minute, lt.second, lt.milliseconds);
    return buffer;
}

namespace {

// Reads exactly count digits at text[at] on.
bool ReadDigits(const std::string& text, size_t& at, size_t count, int& value) {
    if (at + count > text.size()) return false;
    value = 0;
    for (size_t i = 0; i < count; ++i) {
        const char c = text[at + i];
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    at += count;
    return true;
}

bool Skip(const std::string& text, size_t& at, char c) {
    if (at >= text.size() || text[at] != c) return false;
    ++at;
    return true;
}

int DaysInMonth(int year, int month) {
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month == 2 && ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0)) return 29;
    return kDays[month - 1];
}

// "Z", "+HH", "+HH:MM", "+HHMM" or "+HH:MM:SS" (either sign): the offset from UTC in seconds.
bool ReadZone(const std::string& text, size_t& at, long& offsetSeconds) {
    if (Skip(text, at, 'Z')) {
        offsetSeconds = 0;
        return true;
    }
    if (at >= text.size() || (text[at] != '+' && text[at] != '-')) return false;
    const long sign = text[at++] == '-' ? -1 : 1;
    int hours = 0, minutes = 0, seconds = 0;
    if (!ReadDigits(text, at, 2, hours) || hours > 15) return false;
    const bool colon = Skip(text, at, ':');
    if (at < text.size() && !ReadDigits(text, at, 2, minutes)) return false;
    if (colon && at < text.size() && (!Skip(text, at, ':') || !ReadDigits(text, at, 2, seconds)))
        return false;
    if (minutes > 59 || seconds > 59) return false;
    offsetSeconds = sign * (hours * 3600L + minutes * 60L + seconds);
    return true;
}

}  // namespace

bool DbTextToOleDate(const std::string& text, double& oleDate) {
    // The forms the two engines give back: a date alone (midnight), a date and a time of
    // day to the minute or the second, with or without a fraction of a second, with or
    // without a zone (the instant is then told in local time). Nothing else: text that
    // merely begins like a date is no date.
    platform::LocalTime lt;
    size_t at = 0;
    if (!ReadDigits(text, at, 4, lt.year) || !Skip(text, at, '-') ||
        !ReadDigits(text, at, 2, lt.month) || !Skip(text, at, '-') ||
        !ReadDigits(text, at, 2, lt.day))
        return false;
    if (lt.month < 1 || lt.month > 12 || lt.day < 1 || lt.day > DaysInMonth(lt.year, lt.month))
        return false;
    bool zoned = false;
    long offsetSeconds = 0;
    if (at < text.size()) {
        if (text[at] != ' ' && text[at] != 'T') return false;
        ++at;
        if (!ReadDigits(text, at, 2, lt.hour) || !Skip(text, at, ':') ||
            !ReadDigits(text, at, 2, lt.minute))
            return false;
        if (Skip(text, at, ':') && !ReadDigits(text, at, 2, lt.second)) return false;
        if (lt.hour > 23 || lt.minute > 59 || lt.second > 60) return false;
        if (Skip(text, at, '.')) {
            // Fraction of a second: keep milliseconds, rounding away the rest.
            const size_t first = at;
            double scale = 100.0, ms = 0.0;
            for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at, scale /= 10.0)
                ms += (text[at] - '0') * scale;
            if (at == first) return false;
            lt.milliseconds = static_cast<int>(ms + 0.5);
            if (lt.milliseconds >= 1000) lt.milliseconds = 999;
        }
        if (at < text.size()) {
            Skip(text, at, ' ');
            if (!ReadZone(text, at, offsetSeconds) || at != text.size()) return false;
            zoned = true;
        }
    }
    oleDate = platform::ToOleDate(lt);
    if (zoned) {
        // The wall clock of the zone as seconds since 1970 in UTC, then in local time.
        constexpr double kOleUnixEpoch = 25569.0;
        const double utcSeconds = (oleDate - kOleUnixEpoch) * 86400.0 - offsetSeconds;
        const double whole = std::floor(utcSeconds);
        oleDate = platform::ToOleDate(
            platform::ToLocalTime(static_cast<std::time_t>(whole),
                                  static_cast<int>((utcSeconds - whole) * 1000.0 + 0.5)));
    }
    return true;
}

std::string WithDbClock(const std::string& sql, const CDbConnection& db) {
    std::string text = sql;
    const std::string now = db.EpochSecondsNow();
    for (size_t at; (at = text.find("{NOW}")) != std::string::npos;) text.replace(at, 5, now);
    return text;
}

int64_t FieldInt64(const std::optional<std::string>& value) {
    return value ? std::strtoll(value->c_str(), nullptr, 10) : 0;
}

double FieldOleDate(const std::optional<std::string>& value) {
    if (!value || value->empty()) return 0;
    double ole = 0;
    if (value->find('-') != std::string::npos && DbTextToOleDate(*value, ole)) return ole;
    return std::strtod(value->c_str(), nullptr);
}
