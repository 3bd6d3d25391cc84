// PostgreSQL engine: a libpq connection, statements prepared once per connection,
// every value bound, results in text form.
#include <libpq-fe.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <unordered_map>

#include "db/DbConnection.h"
#include "db/DbErrorCodes.h"
#include "platform/Descriptor.h"

namespace {

constexpr const char* kSource = "PostgreSQL";
constexpr Oid kTimestampOid = 1114;
constexpr Oid kTimestampTzOid = 1184;
constexpr Oid kByteaOid = 17;

std::string Trimmed(const char* text) {
    std::string s = text ? text : "";
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s;
}

struct ResultGuard {
    PGresult* res;
    ~ResultGuard() { PQclear(res); }
};

// Bound values in libpq's form: text, except binary data which travels as bytes.
struct BoundParams {
    std::vector<std::string> texts;
    std::vector<const char*> values;
    std::vector<int> lengths;
    std::vector<int> formats;

    explicit BoundParams(const std::vector<DbParam>& params)
        : texts(params.size()), values(params.size(), nullptr), lengths(params.size(), 0), formats(params.size(), 0) {
        for (size_t i = 0; i < params.size(); ++i) {
            if (auto* n = std::get_if<int64_t>(&params[i])) {
                texts[i] = std::to_string(*n);
            } else if (auto* s = std::get_if<std::string>(&params[i])) {
                texts[i] = *s;
            } else if (auto* b = std::get_if<DbBlob>(&params[i])) {
                texts[i] = b->bytes;
                formats[i] = 1;
            } else {
                continue;  // NULL
            }
            values[i] = texts[i].data();
            lengths[i] = static_cast<int>(texts[i].size());
        }
    }

    int Count() const { return static_cast<int>(values.size()); }
};

// Deferred statements travel in libpq's pipeline mode: sent one after another without
// waiting, answered together. Rows of the same INSERT go kRowsPerInsert to a statement,
// which spares the server most of its work per statement. Every kPipelineDepth rows the
// answers are collected, which bounds what waits in memory and makes a failed row known
// early.
constexpr int kRowsPerInsert = 64;
constexpr int kPipelineDepth = 1024;

// The connect_timeout a connection string names, or 0. Text libpq cannot parse yields 0
// here; the connection itself then reports why.
int NamedConnectTimeout(const std::string& conninfo) {
    char* error = nullptr;
    PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &error);
    if (error) PQfreemem(error);
    if (!options) return 0;
    int seconds = 0;
    for (PQconninfoOption* option = options; option->keyword; ++option) {
        if (std::strcmp(option->keyword, "connect_timeout") == 0 && option->val) {
            char* end = nullptr;
            const long value = std::strtol(option->val, &end, 10);
            if (end != option->val && *end == '\0' && value > 0 && value < 100000)
                seconds = static_cast<int>(value);
        }
    }
    PQconninfoFree(options);
    return seconds;
}

// libpq waits connect_timeout for each host of a multi-host string in turn, so a primary
// that has gone silent costs that long on every connection before its standby is tried.
// The caller's time-out is the longest wait; a string that names a shorter one keeps it.
int ConnectTimeoutFor(const std::string& conninfo, int callerSeconds) {
    const int caller = callerSeconds > 0 ? callerSeconds : 15;
    const int named = NamedConnectTimeout(conninfo);
    return named > 0 && named < caller ? named : caller;
}

// How many hosts the first non-empty of host and hostaddr names (libpq pairs them by
// position); a string that names neither has the one default host.
size_t HostCount(const PQconninfoOption* options) {
    for (const char* keyword : {"host", "hostaddr"}) {
        for (const PQconninfoOption* option = options; option->keyword; ++option) {
            if (std::strcmp(option->keyword, keyword) != 0 || !option->val || !*option->val)
                continue;
            size_t count = 1;
            for (const char* c = option->val; *c; ++c) count += *c == ',';
            return count;
        }
    }
    return 1;  // the default host
}

}  // namespace

std::string MultiHostWarning(const std::string& connectionString) {
    if (CDbConnection::EngineOf(connectionString) != DbEngine::PostgreSQL) return {};
    char* error = nullptr;
    PQconninfoOption* options = PQconninfoParse(connectionString.c_str(), &error);
    if (error) PQfreemem(error);
    if (!options) return {};  // reported by the connection itself
    const size_t hosts = HostCount(options);
    std::string attrs;
    for (const PQconninfoOption* option = options; option->keyword; ++option)
        if (std::strcmp(option->keyword, "target_session_attrs") == 0 && option->val)
            attrs = option->val;
    PQconninfoFree(options);
    if (hosts < 2 || attrs == "read-write" || attrs == "primary") return {};
    return "the connection string names " + std::to_string(hosts) +
           " hosts without target_session_attrs=read-write: a connection may go to a standby, "
           "where nothing can be written";
}

namespace {

class CPgConnection final : public CDbConnection {
public:
    CPgConnection(const std::string& conninfo, int connectTimeoutSeconds) {
        std::string timeout = std::to_string(ConnectTimeoutFor(conninfo, connectTimeoutSeconds));
        // The time-out follows the connection string so that it wins.
        const char* keys[] = {"dbname", "connect_timeout", "client_encoding", "fallback_application_name", nullptr};
        const char* values[] = {conninfo.c_str(), timeout.c_str(), "UTF8", "kova-zozadu", nullptr};
        m_conn = PQconnectdbParams(keys, values, 1);
        if (!m_conn) throw MakeDbError(dbcode::kOutOfMemory, kSource, "Cannot allocate a connection.");
        if (PQstatus(m_conn) != CONNECTION_OK) {
            std::string text = Trimmed(PQerrorMessage(m_conn));
            PQfinish(m_conn);
            m_conn = nullptr;
            throw MakeDbError(dbcode::kFail, kSource, text.empty() ? "Cannot connect." : text);
        }
        // Notices of idempotent schema statements ("already exists, skipping") are not errors.
        PQsetNoticeProcessor(m_conn, [](void*, const char*) {}, nullptr);
        m_cancel = PQgetCancel(m_conn);
        ExecuteScript("SET DateStyle = 'ISO, YMD'");
    }

    ~CPgConnection() override {
        if (m_cancel) PQfreeCancel(m_cancel);
        PQfinish(m_conn);
    }

    void Cancel() override {
        m_cancelled = true;
        // PQcancel is the one libpq call meant for another thread.
        char error[256];
        if (m_cancel) PQcancel(m_cancel, error, sizeof(error));
    }

    DbEngine Engine() const override { return DbEngine::PostgreSQL; }

    void SetCommandTimeout(int seconds) override {
        if (seconds == m_commandTimeout) return;
        Execute("SELECT set_config('statement_timeout', $1, false)", {std::to_string(seconds * 1000LL)}, true);
        m_commandTimeout = seconds;
    }

    bool IsUsable() override {
        if (PQstatus(m_conn) != CONNECTION_OK) return false;
        // An idle connection has nothing to read; data or end-of-file here means the
        // server has ended it (restart, administrator). Costs no round trip.
        const int fd = PQsocket(m_conn);
        if (fd < 0) return false;
        // The rare harmless message (a changed server parameter) only costs a reconnect.
        if (platform::HasInputOrError(fd)) return false;
        if (PQtransactionStatus(m_conn) != PQTRANS_IDLE) Rollback();
        return PQstatus(m_conn) == CONNECTION_OK;
    }

    DbResult Execute(const std::string& sql, const std::vector<DbParam>& params, bool cache) override {
        ThrowIfCancelled(sql);
        // A statement that waits for its answer comes after every deferred one.
        FlushDeferred();
        BoundParams bound(params);
        PGresult* res;
        if (cache) {
            const std::string& name = Prepared(sql);
            res = PQexecPrepared(m_conn, name.c_str(), bound.Count(), bound.values.data(), bound.lengths.data(),
                                 bound.formats.data(), 0);
        } else {
            res = PQexecParams(m_conn, sql.c_str(), bound.Count(), nullptr, bound.values.data(),
                               bound.lengths.data(), bound.formats.data(), 0);
        }
        ResultGuard guard{res};
        Check(res);

        DbResult result;
        int columns = PQnfields(res);
        int rows = PQntuples(res);
        for (int c = 0; c < columns; ++c) result.columns.emplace_back(PQfname(res, c));
        result.rows.reserve(static_cast<size_t>(rows));
        for (int r = 0; r < rows; ++r) {
            auto& row = result.rows.emplace_back();
            row.reserve(static_cast<size_t>(columns));
            for (int c = 0; c < columns; ++c) row.push_back(ReadValue(res, r, c));
        }
        const char* affected = PQcmdTuples(res);
        result.affectedRows = affected && *affected ? std::atoll(affected) : 0;
        return result;
    }

    void ExecuteDeferred(const std::string& sql, const std::vector<DbParam>& params) override {
        ThrowIfCancelled(sql);
        // Rows of another statement keep their place in the order of the transaction.
        if (m_rowCount > 0 && m_rowSql != sql) SendCollectedRows();
        if (!RowsPrefix(sql, params.size())) {
            SendDeferred(sql, params, true, 1);
            return;
        }
        m_rowSql = sql;
        m_rowParams.insert(m_rowParams.end(), params.begin(), params.end());
        if (++m_rowCount == kRowsPerInsert) SendCollectedRows();
    }

    void FlushDeferred() override {
        SendCollectedRows();
        if (PQpipelineStatus(m_conn) == PQ_PIPELINE_OFF) return;
        std::optional<CDbError> first;
        if (PQpipelineSync(m_conn) == 1)
            CollectPipelineResults(first);
        else
            first = MakeDbError(dbcode::kFail, kSource, ConnectionText("Cannot send the statements."));
        m_pendingRows = 0;
        // Fails only with answers still missing, that is on a lost connection; the
        // connection then stays unusable and is replaced at the next Open outside a batch.
        if (PQexitPipelineMode(m_conn) != 1 && !first)
            first = MakeDbError(dbcode::kFail, kSource, ConnectionText("Cannot leave pipeline mode."));
        if (first) throw *first;
    }

    void ExecuteScript(const std::string& sql) override {
        FlushDeferred();
        PGresult* res = PQexec(m_conn, sql.c_str());
        ResultGuard guard{res};
        Check(res);
    }

    bool TableExists(const std::string& name) override {
        DbResult r = Execute("SELECT to_regclass($1) IS NOT NULL AS found", {name}, true);
        return !r.rows.empty() && r.rows[0][0] && *r.rows[0][0] == "t";
    }

    bool ColumnExists(const std::string& table, const std::string& column) override {
        DbResult r = Execute(
            "SELECT 1 FROM information_schema.columns WHERE table_schema = current_schema() "
            "AND table_name = lower($1) AND column_name = lower($2)",
            {table, column}, true);
        return !r.rows.empty();
    }

    std::string AutoIdType() const override { return "SERIAL PRIMARY KEY"; }
    std::string BigAutoIdType() const override { return "BIGSERIAL PRIMARY KEY"; }
    std::string BlobType() const override { return "BYTEA"; }
    // clock_timestamp(), not now(): the time of the statement, not of its transaction's start.
    std::string EpochSecondsNow() const override {
        return "CAST(floor(EXTRACT(EPOCH FROM clock_timestamp())) AS BIGINT)";
    }

private:
    const std::string& Prepared(const std::string& sql) {
        auto it = m_prepared.find(sql);
        if (it != m_prepared.end()) return it->second;
        std::string name = "kova_" + std::to_string(m_prepared.size() + 1);
        PGresult* res = PQprepare(m_conn, name.c_str(), sql.c_str(), 0, nullptr);
        ResultGuard guard{res};
        Check(res);
        return m_prepared.emplace(sql, name).first->second;
    }

    // The text of an INSERT whose VALUES list is exactly $1 ... $columns up to "VALUES ",
    // so that several rows of it can go in one statement; nullptr for any other statement.
    const std::string* RowsPrefix(const std::string& sql, size_t columns) {
        auto it = m_rowsPrefix.find(sql);
        if (it == m_rowsPrefix.end()) {
            std::optional<std::string> prefix;
            size_t at = sql.rfind("VALUES (");
            if (columns > 0 && at != std::string::npos && sql.compare(0, 7, "INSERT ") == 0 &&
                sql.compare(at + 7, std::string::npos, PlaceholderRow(0, columns)) == 0)
                prefix = sql.substr(0, at + 7);
            it = m_rowsPrefix.emplace(sql, std::move(prefix)).first;
        }
        return it->second ? &*it->second : nullptr;
    }

    static std::string PlaceholderRow(size_t first, size_t columns) {
        std::string row = "(";
        for (size_t c = 1; c <= columns; ++c) row += (c > 1 ? ", $" : "$") + std::to_string(first + c);
        return row + ")";
    }

    // Sends the rows collected for one INSERT as a single statement of that many rows.
    // A full statement is prepared once; a shorter rest is sent unprepared.
    void SendCollectedRows() {
        if (m_rowCount == 0) return;
        std::vector<DbParam> params = std::move(m_rowParams);
        int rows = m_rowCount;
        std::string single = std::move(m_rowSql);
        m_rowParams.clear();
        m_rowSql.clear();
        m_rowCount = 0;
        if (rows == 1) {
            SendDeferred(single, params, true, 1);
            return;
        }
        size_t columns = params.size() / static_cast<size_t>(rows);
        std::string sql = *RowsPrefix(single, columns);
        for (size_t r = 0; r < static_cast<size_t>(rows); ++r)
            sql += (r ? ", " : "") + PlaceholderRow(r * columns, columns);
        SendDeferred(sql, params, rows == kRowsPerInsert, rows);
    }

    // Sends one statement in pipeline mode without waiting for its answer.
    void SendDeferred(const std::string& sql, const std::vector<DbParam>& params, bool prepare, int rows) {
        // Statements are prepared outside the pipeline, so a new one first settles it.
        if (prepare && m_prepared.find(sql) == m_prepared.end()) FlushDeferred();
        const std::string* name = prepare ? &Prepared(sql) : nullptr;
        BoundParams bound(params);
        if (PQpipelineStatus(m_conn) == PQ_PIPELINE_OFF && PQenterPipelineMode(m_conn) != 1)
            throw MakeDbError(dbcode::kFail, kSource, ConnectionText("Cannot enter pipeline mode."));
        int sent = name ? PQsendQueryPrepared(m_conn, name->c_str(), bound.Count(), bound.values.data(),
                                              bound.lengths.data(), bound.formats.data(), 0)
                        : PQsendQueryParams(m_conn, sql.c_str(), bound.Count(), nullptr, bound.values.data(),
                                            bound.lengths.data(), bound.formats.data(), 0);
        // The server starts on the statement while the next rows are made.
        if (sent != 1 || PQflush(m_conn) != 0) {
            // An earlier row's error, if any, is the one to report.
            std::string text = ConnectionText("Cannot send the statement.");
            FlushDeferred();
            throw MakeDbError(dbcode::kFail, kSource, text);
        }
        m_pendingRows += rows;
        if (m_pendingRows >= kPipelineDepth) FlushDeferred();
    }

    // Reads the answers of the deferred statements up to the pipeline's sync point,
    // keeping the first error; the statements after a failed one are skipped by the server.
    void CollectPipelineResults(std::optional<CDbError>& first) {
        bool afterEnd = false;  // the previous call ended one statement's results
        for (;;) {
            PGresult* res = PQgetResult(m_conn);
            if (!res) {
                // Two ends in a row, or a broken connection: no sync point will come.
                if (afterEnd || PQstatus(m_conn) != CONNECTION_OK) {
                    if (!first)
                        first = MakeDbError(
                            dbcode::kFail, kSource,
                            ConnectionText("The connection was lost before the statements were answered."));
                    return;
                }
                afterEnd = true;
                continue;
            }
            afterEnd = false;
            ResultGuard guard{res};
            ExecStatusType status = PQresultStatus(res);
            if (status == PGRES_PIPELINE_SYNC) return;
            if (status == PGRES_PIPELINE_ABORTED || first) continue;
            try {
                Check(res);
            } catch (const CDbError& error) {
                first = error;
            }
        }
    }

    std::string ConnectionText(const char* fallback) const {
        std::string text = Trimmed(PQerrorMessage(m_conn));
        return text.empty() ? fallback : text;
    }

    void Check(PGresult* res) {
        if (!res) throw MakeDbError(dbcode::kFail, kSource, Trimmed(PQerrorMessage(m_conn)));
        ExecStatusType status = PQresultStatus(res);
        if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK || status == PGRES_EMPTY_QUERY) return;
        const char* state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
        uint32_t code = dbcode::kFail;
        if (state && std::strcmp(state, "57014") == 0) code = dbcode::kTimeout;  // query_canceled
        std::string text = Trimmed(PQresultErrorMessage(res));
        if (text.empty()) text = Trimmed(PQerrorMessage(m_conn));
        throw MakeDbError(code, kSource, text);
    }

    static std::optional<std::string> ReadValue(PGresult* res, int r, int c) {
        if (PQgetisnull(res, r, c)) return std::nullopt;
        const char* text = PQgetvalue(res, r, c);
        size_t length = static_cast<size_t>(PQgetlength(res, r, c));
        Oid type = PQftype(res, c);
        if (type == kTimestampOid || type == kTimestampTzOid) {
            double ole = 0.0;
            if (DbTextToOleDate(std::string(text, length), ole)) {
                char buffer[64];
                std::snprintf(buffer, sizeof(buffer), "%.10f", ole);
                return std::string(buffer);
            }
        } else if (type == kByteaOid) {
            size_t size = 0;
            unsigned char* bytes = PQunescapeBytea(reinterpret_cast<const unsigned char*>(text), &size);
            if (!bytes) throw MakeDbError(dbcode::kOutOfMemory, kSource, "Cannot decode binary column.");
            std::string value(reinterpret_cast<const char*>(bytes), size);
            PQfreemem(bytes);
            return value;
        }
        return std::string(text, length);
    }

    // After a cancel nothing new is started but the rollback of what was begun.
    void ThrowIfCancelled(const std::string& sql) const {
        if (m_cancelled && sql != "ROLLBACK")
            throw MakeDbError(dbcode::kTimeout, kSource, "The statement was cancelled: the service is stopping.");
    }

    PGconn* m_conn = nullptr;
    PGcancel* m_cancel = nullptr;
    std::atomic<bool> m_cancelled{false};
    int m_commandTimeout = -1;
    int m_pendingRows = 0;  // deferred rows sent since the last sync point
    // Rows of one INSERT collected for a single statement.
    std::string m_rowSql;
    std::vector<DbParam> m_rowParams;
    int m_rowCount = 0;
    std::unordered_map<std::string, std::optional<std::string>> m_rowsPrefix;
    std::unordered_map<std::string, std::string> m_prepared;
};

}  // namespace

std::unique_ptr<CDbConnection> MakePgConnection(const std::string& conninfo, int connectTimeoutSeconds) {
    return std::make_unique<CPgConnection>(conninfo, connectTimeoutSeconds);
}
