// SQLite engine: one database file in WAL mode, shared by the service's threads and
// the other programs through SQLite's own file locking, with a busy time-out.
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <unordered_map>

#include "db/DbConnection.h"
#include "db/DbErrorCodes.h"
#include "platform/ExclusiveFile.h"
#include "platform/FileMode.h"

namespace {

// A file name rather than an in-memory database or a URI.
bool IsPlainFilePath(const std::string& path) {
    // Returns false for an empty path, for ":memory:" and for any name starting with "file:", so
    // only other names are looked up on disk and have their mode changed.
    return !path.empty() && path != ":memory:" && path.rfind("file:", 0) != 0;
}

constexpr const char* kSource = "SQLite";

// A CDbConnection over one sqlite3 handle, with a per-connection cache of prepared statements
// keyed by the SQL as callers write it, and a busy handler that honours Cancel and the command
// time-out.
class CSqliteConnection final : public CDbConnection {
public:
    CSqliteConnection(const std::string& path, bool createMissing, int connectTimeoutSeconds) {
        const bool creates = IsPlainFilePath(path) && platform::FileExists(path) != 0;
        if (creates && !createMissing)
            throw MakeDbError(
                dbcode::kFail, kSource,
                std::string(kDatabaseNotInitialised) + " (there is no database file " + path + ")");
        // SQLITE_OPEN_NOMUTEX drops SQLite's own per-connection locking, so one object must not be
        // used by two threads at once; SQLITE_OPEN_CREATE is set only when createMissing is true.
        int rc = sqlite3_open_v2(
            path.c_str(), &m_db,
            SQLITE_OPEN_READWRITE | (createMissing ? SQLITE_OPEN_CREATE : 0) | SQLITE_OPEN_NOMUTEX,
            nullptr);
        if (rc != SQLITE_OK) {
            // sqlite3_open_v2 can return a handle even when it fails; that handle carries the more
            // precise message and still has to be closed. Without a handle, the message comes from
            // the result code alone.
            std::string text = m_db ? sqlite3_errmsg(m_db) : sqlite3_errstr(rc);
            sqlite3_close_v2(m_db);
            m_db = nullptr;
            throw MakeDbError(rc == SQLITE_NOMEM ? dbcode::kOutOfMemory : dbcode::kFail, kSource,
                              "Cannot open database file \"" + path + "\": " + text);
        }
        // The database will hold the SMTP password: a new file is the owner's alone before
        // anything is written to it, and SQLite gives its -wal and -shm files the mode of the
        // database file. (Only its mode is changed: opening and closing a descriptor of the
        // file here would drop the locks the process's other connections hold on it.)
        if (creates) platform::MakeOwnerOnly(path);
        // Extended codes make errors more specific; CodeFor masks them back to the primary code
        // with & 0xFF, so SQLITE_BUSY_SNAPSHOT, for example, maps the same as SQLITE_BUSY.
        sqlite3_extended_result_codes(m_db, 1);
        // Waiting for a lock while connecting counts against the connect time-out.
        ApplyBusyTimeout(connectTimeoutSeconds > 0 ? connectTimeoutSeconds : 15);
        try {
            // WAL lets the sender and the front end read while the receiver writes; FULL makes
            // a commit durable before it returns, since a client is told 250 right after it.
            ExecuteScript(
                "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON;");
        } catch (...) {
            // The destructor does not run when a constructor throws, so the handle is closed here
            // before the error propagates.
            sqlite3_close_v2(m_db);
            m_db = nullptr;
            throw;
        }
    }

    // Every cached statement has to be finalized; otherwise sqlite3_close_v2 keeps the connection
    // open as a zombie until they are.
    ~CSqliteConnection() override {
        for (auto& [sql, stmt] : m_cache) sqlite3_finalize(stmt);
        sqlite3_close_v2(m_db);
    }

    DbEngine Engine() const override { return DbEngine::SQLite; }

    // Reinstalls the busy handler only when the value changes; m_commandTimeout starts at -1, so a
    // first call with 0 or more always applies.
    void SetCommandTimeout(int seconds) override {
        if (seconds != m_commandTimeout) ApplyBusyTimeout(seconds);
        m_commandTimeout = seconds;
    }

    bool IsUsable() override { return m_db != nullptr; }

    // Only sets the flag. OnBusy sees it at its next wake-up and stops waiting, so a statement
    // blocked on a lock fails with SQLITE_BUSY.
    void Cancel() override { m_cancelled = true; }

    // IMMEDIATE takes the write lock at once, so a lock conflict shows up here, under the busy
    // handler, rather than at the first write of the transaction.
    void Begin() override { Execute("BEGIN IMMEDIATE", {}, false); }

    DbResult Execute(const std::string& sql, const std::vector<DbParam>& params,
                     bool cache) override {
        sqlite3_stmt* stmt = Prepare(sql, cache);
        // Returns the statement to its starting state on every way out, including a throw from
        // Bind, Fail or a row read: a cached statement is reset and unbound for its next use, and
        // any other statement is finalized.
        struct Finish {
            sqlite3_stmt* stmt;
            bool cached;
            ~Finish() {
                if (cached) {
                    sqlite3_reset(stmt);
                    sqlite3_clear_bindings(stmt);
                } else {
                    sqlite3_finalize(stmt);
                }
            }
        } finish{stmt, cache};
        Bind(stmt, params);

        DbResult result;
        // Column names are collected before the first step, so a statement that returns no rows
        // still reports its columns.
        int columns = sqlite3_column_count(stmt);
        for (int c = 0; c < columns; ++c) result.columns.emplace_back(sqlite3_column_name(stmt, c));
        for (;;) {
            int rc = sqlite3_step(stmt);
            if (rc == SQLITE_DONE) break;
            // Any code other than ROW or DONE, such as BUSY after the wait ran out, throws, and
            // the rows read so far are dropped.
            if (rc != SQLITE_ROW) Fail(rc);
            auto& row = result.rows.emplace_back();
            row.reserve(columns);
            for (int c = 0; c < columns; ++c) row.push_back(ReadColumn(stmt, c));
        }
        // sqlite3_changes counts the rows changed by the most recent INSERT, UPDATE or DELETE on
        // this connection; callers such as DeleteQueuedSendMessage compare it with 1.
        result.affectedRows = sqlite3_changes(m_db);
        return result;
    }

    // Runs several semicolon-separated statements without parameters and without the cache; the
    // error text that SQLite allocates is freed before the throw.
    void ExecuteScript(const std::string& sql) override {
        char* error = nullptr;
        int rc = sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, &error);
        if (rc != SQLITE_OK) {
            std::string text = error ? error : sqlite3_errstr(rc);
            sqlite3_free(error);
            throw MakeDbError(CodeFor(rc), kSource, text);
        }
    }

    // Compares names case-insensitively, so "sendlog_7" finds SendLog_7.
    bool TableExists(const std::string& name) override {
        DbResult r =
            Execute("SELECT 1 FROM sqlite_master WHERE type = 'table' AND lower(name) = lower($1)",
                    {name}, true);
        return !r.rows.empty();
    }

    bool ColumnExists(const std::string& table, const std::string& column) override {
        DbResult r = Execute("SELECT 1 FROM pragma_table_info($1) WHERE lower(name) = lower($2)",
                             {table, column}, true);
        return !r.rows.empty();
    }

    std::string AutoIdType() const override { return "INTEGER PRIMARY KEY AUTOINCREMENT"; }
    std::string BigAutoIdType() const override { return "INTEGER PRIMARY KEY AUTOINCREMENT"; }
    std::string BlobType() const override { return "BLOB"; }
    // Appended after a table definition that has its own primary key, so rows are stored by that
    // key without a separate rowid.
    std::string KeyedTableOption() const override { return " WITHOUT ROWID"; }
    // Every process of a SQLite database runs on the machine that holds the file.
    std::string EpochSecondsNow() const override {
        // strftime('%s') returns text, so it is cast to an integer for arithmetic with stored
        // seconds.
        return "CAST(strftime('%s', 'now') AS INTEGER)";
    }

private:
    // For example, 30 gives 30000 ms, and 0 or any negative value gives 86400000 ms. Installing
    // this handler replaces any earlier busy handler or busy time-out on the handle.
    void ApplyBusyTimeout(int seconds) {
        // 0 means "no limit"; a day stands for it.
        m_busyLimit = std::chrono::milliseconds(seconds > 0 ? seconds * 1000LL : 86400LL * 1000);
        sqlite3_busy_handler(m_db, &CSqliteConnection::OnBusy, this);
    }

    // SQLite's own busy time-out cannot be ended from another thread; this one looks at the
    // cancel flag between its short sleeps.
    static int OnBusy(void* context, int attempt) {
        auto* self = static_cast<CSqliteConnection*>(context);
        const auto now = std::chrono::steady_clock::now();
        // Attempt 0 marks the start of one wait, so the limit is measured per blocked call, not
        // per connection.
        if (attempt == 0) self->m_busySince = now;
        if (self->m_cancelled || now - self->m_busySince >= self->m_busyLimit) return 0;
        // Sleeps 1, 2, ... 10 ms for the first ten attempts and 20 ms after that; returning 1 asks
        // SQLite to try the lock again, while 0 makes the call fail with SQLITE_BUSY.
        const auto pause = std::chrono::milliseconds(attempt < 10 ? 1 + attempt : 20);
        std::this_thread::sleep_for(pause);
        return 1;
    }

    static uint32_t CodeFor(int rc) {
        switch (rc & 0xFF) {
            case SQLITE_NOMEM:
                return dbcode::kOutOfMemory;
            case SQLITE_BUSY:
            case SQLITE_LOCKED:
                return dbcode::kTimeout;
            default:
                return dbcode::kFail;
        }
    }

    // Reads the message from the handle, so it must be called before anything else on this
    // connection overwrites that message.
    [[noreturn]] void Fail(int rc) {
        throw MakeDbError(CodeFor(rc), kSource, sqlite3_errmsg(m_db));
    }

    // Placeholders are written $1, $2 ...; SQLite numbers them ?1, ?2 ...
    static std::string Translate(const std::string& sql) {
        std::string out = sql;
        // Every $ directly followed by a digit becomes ?, so "sq_no = $12" becomes "sq_no = ?12";
        // the numbered ?N binds to the same index N that Bind uses.
        for (size_t i = 0; i + 1 < out.size(); ++i)
            if (out[i] == '$' && out[i + 1] >= '0' && out[i + 1] <= '9') out[i] = '?';
        return out;
    }

    // The cache key is the SQL before translation. A cached statement is shared by every later
    // call with the same text, which is why the Finish guard in Execute must reset it before it is
    // used again.
    sqlite3_stmt* Prepare(const std::string& sql, bool cache) {
        if (cache) {
            auto it = m_cache.find(sql);
            if (it != m_cache.end()) return it->second;
        }
        std::string text = Translate(sql);
        sqlite3_stmt* stmt = nullptr;
        // SQLITE_PREPARE_PERSISTENT tells SQLite that the statement will be kept and reused.
        int rc = sqlite3_prepare_v3(m_db, text.c_str(), static_cast<int>(text.size()),
                                    cache ? SQLITE_PREPARE_PERSISTENT : 0, &stmt, nullptr);
        if (rc != SQLITE_OK) Fail(rc);
        // Preparation succeeds without producing a statement when the text holds only whitespace
        // or comments.
        if (!stmt) throw MakeDbError(dbcode::kFail, kSource, "Empty statement.");
        if (cache) m_cache.emplace(sql, stmt);
        return stmt;
    }

    // Parameter i binds to ?i+1, so the order of the vector gives $1, $2 and so on.
    void Bind(sqlite3_stmt* stmt, const std::vector<DbParam>& params) {
        for (size_t i = 0; i < params.size(); ++i) {
            int index = static_cast<int>(i + 1);
            int rc = SQLITE_OK;
            if (std::holds_alternative<std::nullptr_t>(params[i])) {
                rc = sqlite3_bind_null(stmt, index);
            } else if (auto* n = std::get_if<int64_t>(&params[i])) {
                rc = sqlite3_bind_int64(stmt, index, *n);
            } else if (auto* s = std::get_if<std::string>(&params[i])) {
                // SQLITE_TRANSIENT makes SQLite take its own copy of the bytes, so nothing bound
                // points into params after Execute returns.
                rc = sqlite3_bind_text64(stmt, index, s->data(), s->size(), SQLITE_TRANSIENT,
                                         SQLITE_UTF8);
            } else if (auto* b = std::get_if<DbBlob>(&params[i])) {
                rc = sqlite3_bind_blob64(stmt, index, b->bytes.data(), b->bytes.size(),
                                         SQLITE_TRANSIENT);
            }
            if (rc != SQLITE_OK) Fail(rc);
        }
    }

    // Uses the declared column type, which only a column read straight from a table has; an
    // expression result such as MAX(...) is never converted.
    static bool IsTimestampColumn(sqlite3_stmt* stmt, int c) {
        const char* type = sqlite3_column_decltype(stmt, c);
        return type && strcasecmp(type, "TIMESTAMP") == 0;
    }

    // Every value comes back as text: integers and reals in SQLite's own text form, blobs byte for
    // byte, and NULL as nullopt.
    static std::optional<std::string> ReadColumn(sqlite3_stmt* stmt, int c) {
        int type = sqlite3_column_type(stmt, c);
        if (type == SQLITE_NULL) return std::nullopt;
        if (type == SQLITE_BLOB) {
            const void* data = sqlite3_column_blob(stmt, c);
            int size = sqlite3_column_bytes(stmt, c);
            return std::string(static_cast<const char*>(data), static_cast<size_t>(size));
        }
        const unsigned char* text = sqlite3_column_text(stmt, c);
        std::string value(reinterpret_cast<const char*>(text),
                          static_cast<size_t>(sqlite3_column_bytes(stmt, c)));
        // A TIMESTAMP column is returned as an OLE date number with ten decimals, so noon of day 0
        // gives "0.5000000000"; text that DbTextToOleDate rejects is returned unchanged.
        if (IsTimestampColumn(stmt, c)) {
            double ole = 0.0;
            if (DbTextToOleDate(value, ole)) {
                char buffer[64];
                std::snprintf(buffer, sizeof(buffer), "%.10f", ole);
                return std::string(buffer);
            }
        }
        return value;
    }

    sqlite3* m_db = nullptr;
    int m_commandTimeout = -1;
    // Atomic because Cancel may set it from another thread while OnBusy reads it.
    std::atomic<bool> m_cancelled{false};
    std::chrono::milliseconds m_busyLimit{15000};
    // The start of the current wait, set by OnBusy on attempt 0.
    std::chrono::steady_clock::time_point m_busySince;
    // Owns the cached statements, which the destructor finalizes.
    std::unordered_map<std::string, sqlite3_stmt*> m_cache;
};

}  // namespace

std::unique_ptr<CDbConnection> MakeSqliteConnection(const std::string& path, bool createMissing,
                                                    int connectTimeoutSeconds) {
    return std::make_unique<CSqliteConnection>(path, createMissing, connectTimeoutSeconds);
}
