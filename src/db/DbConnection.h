#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "db/DbTarget.h"

// The thin engine layer under CDbAccess: one physical connection to SQLite or
// PostgreSQL that runs a statement with bound parameters. The procedures above it
// are written once; only placeholders, type names and engine calls differ here.

enum class DbEngine { SQLite, PostgreSQL };

// The text of a database without this product's tables, naming the fix.
inline constexpr const char* kDatabaseNotInitialised =
    "database not initialised: run kova-admin init-db";

// Empty for a connection string of a known form ("sqlite:PATH", a PostgreSQL URI
// "postgresql://..." or "postgres://...", or PostgreSQL "keyword=value" pairs), else the
// text that names the fix.
std::string ConnectionStringFormError(const std::string& connectionString);

// Empty, or what may go wrong with a PostgreSQL string that names several hosts but lets a
// session go to any of them: a standby takes no writes, so each host must be asked for a
// read-write session (target_session_attrs=read-write or primary). Names no value of the
// string but the count of hosts.
std::string MultiHostWarning(const std::string& connectionString);

// Binary data bound to a BLOB / BYTEA column.
struct DbBlob {
    std::string bytes;
};

// A bound value. Timestamps travel as text "YYYY-MM-DD HH:MM:SS.mmm" (local time).
using DbParam = std::variant<std::nullptr_t, int64_t, std::string, DbBlob>;

// Rows of one statement. Timestamp columns come back as OLE automation dates in
// text form and binary columns as their raw bytes, so callers never see engine formats.
struct DbResult {
    std::vector<std::string> columns;
    std::vector<std::vector<std::optional<std::string>>> rows;
    int64_t affectedRows = 0;
};

class CDbConnection {
public:
    virtual ~CDbConnection() = default;

    // Opens a connection to the target: "sqlite:PATH" (a relative path is taken from the
    // target's base folder) or a PostgreSQL URI / key-value string. Throws CDbError.
    static std::unique_ptr<CDbConnection> Connect(const CDbTarget& target,
                                                  int connectTimeoutSeconds);
    static DbEngine EngineOf(const std::string& connectionString);
    static const char* SourceName(DbEngine engine);

    virtual DbEngine Engine() const = 0;
    // 0 = no limit. Only changes the engine setting when the value differs.
    virtual void SetCommandTimeout(int seconds) = 0;
    // False when the physical connection is known to be broken (peer closed it).
    virtual bool IsUsable() = 0;
    // From any thread: ends what the connection waits for now (a lock, a statement) with an
    // error, and every later wait at once; for a service that must stop within a bound.
    // A rollback still runs.
    virtual void Cancel() = 0;
    // Runs one statement whose placeholders are $1, $2, ... Statements with
    // cache = true stay prepared for the life of the connection.
    virtual DbResult Execute(const std::string& sql, const std::vector<DbParam>& params,
                             bool cache = true) = 0;
    // Runs several statements without parameters (schema scripts).
    virtual void ExecuteScript(const std::string& sql) = 0;
    virtual bool TableExists(const std::string& name) = 0;
    // Whether an existing table has the column (schema upgrades add columns only once).
    virtual bool ColumnExists(const std::string& table, const std::string& column) = 0;

    // Engine spelling of the schema's column types.
    virtual std::string AutoIdType() const = 0;     // 32-bit auto-numbered primary key
    virtual std::string BigAutoIdType() const = 0;  // 64-bit auto-numbered primary key
    virtual std::string BlobType() const = 0;
    // Table option of a table stored in the order of its primary key alone (one tree to
    // write a row into, not two); empty where the engine has no such option.
    virtual std::string KeyedTableOption() const { return {}; }
    // An SQL expression for the database server's own clock as whole UTC seconds since
    // 1970. Times that processes on several machines compare (sender leases) are taken
    // from it, so the clocks of those machines never enter the comparison.
    virtual std::string EpochSecondsNow() const = 0;

    // Runs a statement whose result is not needed at once: a row written inside a
    // transaction. An engine may send it without waiting for the reply, so its error
    // surfaces as CDbError from a later ExecuteDeferred, from FlushDeferred, or from the
    // next Execute or Commit at the latest. Outside a transaction its row may be
    // committed only then. Placeholders and caching as in Execute; no rows come back.
    virtual void ExecuteDeferred(const std::string& sql, const std::vector<DbParam>& params) {
        Execute(sql, params, true);
    }
    // Waits for every deferred statement; throws the first error among them.
    virtual void FlushDeferred() {}

    // Starts a write transaction (SQLite takes the write lock at once, so a busy
    // database waits in the busy handler instead of failing half-way).
    virtual void Begin() { Execute("BEGIN", {}, false); }
    // A deferred statement that failed fails the commit (the transaction is then
    // left for Rollback), so a transaction never commits without one of its rows.
    void Commit() {
        FlushDeferred();
        Execute("COMMIT", {}, false);
    }
    // Deferred statements not yet answered are undone with the rest; their errors are dropped.
    void Rollback() noexcept;
};

// Timestamp text <-> OLE automation date (local wall-clock time, millisecond precision).
std::string OleDateToDbText(double oleDate);
// Accepts "YYYY-MM-DD HH:MM:SS[.fraction]" (also with 'T'); false when malformed.
bool DbTextToOleDate(const std::string& text, double& oleDate);
// A constant statement with the engine's clock, whole UTC seconds, wherever "{NOW}" stands.
std::string WithDbClock(const std::string& sql, const CDbConnection& db);
// A column read as a number: 0 when NULL.
int64_t FieldInt64(const std::optional<std::string>& value);
// A timestamp column as an OLE date, 0 when NULL or empty. An aggregate of a timestamp may come
// back as the stored text (SQLite no longer knows its type) or as an OLE date.
double FieldOleDate(const std::optional<std::string>& value);
