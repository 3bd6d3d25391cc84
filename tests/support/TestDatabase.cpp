/*
 * Gives each TestDatabase a unique suffix from the process id and a process-wide counter. The
 * suffix names a temporary folder and, on PostgreSQL, a database created through a server
 * connection taken from KOVA_TEST_PG. The new database's connection string is the server's string
 * with dbname replaced. When asked, the schema is applied through CDbAccess. The destructor drops
 * the database and removes the folder. Exec and Scalar open a fresh connection on every call.
 */
#include "support/TestDatabase.h"

#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "db/DbAccess.h"
#include "db/DbSchema.h"

namespace {

// Atomic, so objects made on several threads get distinct numbers.
std::atomic<int> g_counter{0};

std::string ServerConnString() {
    const char* value = std::getenv("KOVA_TEST_PG");
    return value ? value : "";
}

// Escapes for libpq key-value values, for example it's becomes 'it\'s'.
std::string Quote(const std::string& value) {
    std::string out = "'";
    for (char c : value) {
        if (c == '\'' || c == '\\') out += '\\';
        out += c;
    }
    return out + "'";
}

// The server's connection string with another database name (URI or key-value form).
std::string WithDatabase(const std::string& conninfo, const std::string& dbName) {
    char* error = nullptr;
    PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &error);
    if (!options) {
        std::string text = error ? error : "cannot parse";
        PQfreemem(error);
        throw std::runtime_error("KOVA_TEST_PG: " + text);
    }
    std::string out;
    // The option array ends at a null keyword; unset or empty options and dbname are skipped, so a
    // URI yields pairs such as host='h' user='u' followed by dbname='kova_test_4242_1'.
    for (PQconninfoOption* o = options; o->keyword; ++o) {
        if (std::string(o->keyword) == "dbname" || !o->val || !*o->val) continue;
        out += std::string(o->keyword) + "=" + Quote(o->val) + " ";
    }
    PQconninfoFree(options);
    return out + "dbname=" + Quote(dbName);
}

void RunOnServer(const std::string& sql) {
    auto conn = CDbConnection::Connect(ServerConnString(), 15);
    conn->ExecuteScript(sql);
}

}  // namespace

bool TestDatabase::PostgresAvailable() { return !ServerConnString().empty(); }

bool TestDatabase::PostgresSkipAllowed() {
    const char* skip = std::getenv("KOVA_SKIP_POSTGRES");
    const char* ci = std::getenv("CI");
    // CI set to any non-empty value forbids skipping, whatever KOVA_SKIP_POSTGRES says.
    return skip && std::string(skip) == "1" && !(ci && *ci);
}

std::string TestDatabase::PostgresMissingText() {
    return "KOVA_TEST_PG is not set: no PostgreSQL server for this test. Run the tests through "
           "scripts/with-postgres.sh (scripts/test.sh does), or, on a machine without "
           "PostgreSQL and outside CI, set KOVA_SKIP_POSTGRES=1 to skip them.";
}

TestDatabase::TestDatabase(Engine engine, bool withSchema) : m_engine(engine) {
    int n = ++g_counter;
    // For example, the second object in process 4242 gets "4242_2", the folder kova-db-4242_2 and
    // the database kova_test_4242_2; digits and underscores need no identifier quoting.
    std::string unique = std::to_string(::getpid()) + "_" + std::to_string(n);
    m_folder = (std::filesystem::temp_directory_path() / ("kova-db-" + unique)).string();
    // Clears a folder left by an earlier process that had the same pid.
    std::filesystem::remove_all(m_folder);
    std::filesystem::create_directories(m_folder);
    if (engine == Engine::SQLite) {
        m_connString = "sqlite:" + m_folder + "/kova.db";
    } else {
        // Throws before CREATE DATABASE, so nothing is left on the server.
        if (!PostgresAvailable()) throw std::runtime_error(PostgresMissingText());
        m_dbName = "kova_test_" + unique;
        RunOnServer("CREATE DATABASE " + m_dbName);
        m_connString = WithDatabase(ServerConnString(), m_dbName);
    }
    if (withSchema) {
        CDbAccess db(m_connString);
        db.Open();
        CreateOrUpgradeSchema(db);
        db.Close();
    }
}

TestDatabase::~TestDatabase() {
    if (!m_dbName.empty()) {
        try {
            // WITH (FORCE) ends sessions still connected, for example an OpenAsNode access the
            // test kept; failures are swallowed because a throwing destructor would terminate.
            RunOnServer("DROP DATABASE IF EXISTS " + m_dbName + " WITH (FORCE)");
        } catch (...) {
            // A database left behind goes with the throw-away cluster.
        }
    }
    std::error_code ec;
    std::filesystem::remove_all(m_folder, ec);
}

std::unique_ptr<CDbAccess> TestDatabase::OpenAsNode(const std::string& node) const {
    CDbTarget target(m_connString);
    target.node = node;
    auto access = std::make_unique<CDbAccess>(target);
    access->Open();
    return access;
}

DbResult TestDatabase::Exec(const std::string& sql, const std::vector<DbParam>& params) {
    auto conn = CDbConnection::Connect(m_connString, 15);
    return conn->Execute(sql, params, false);
}

std::string TestDatabase::Scalar(const std::string& sql, const std::vector<DbParam>& params) {
    DbResult r = Exec(sql, params);
    // No rows, no columns and NULL all give "", so callers cannot tell these apart from an empty
    // text value.
    if (r.rows.empty() || r.rows[0].empty() || !r.rows[0][0]) return "";
    return *r.rows[0][0];
}
