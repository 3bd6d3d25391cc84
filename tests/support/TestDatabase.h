#pragma once
#include <memory>
#include <string>
#include <vector>

#include "db/DbConnection.h"

class CDbAccess;

// A fresh product database with the schema, for one test:
// - SQLite: a file in a new temporary folder ("sqlite:/tmp/.../kova.db");
// - PostgreSQL: a new database on the server named by the environment variable
//   KOVA_TEST_PG (set by scripts/with-postgres.sh), dropped again afterwards.
// A PostgreSQL test without a server fails (KOVA_REQUIRE_ENGINE): a missing server must
// never look like a green run. Only a local run that asks for it with KOVA_SKIP_POSTGRES=1,
// outside CI, skips those tests instead.
class TestDatabase {
public:
    enum class Engine { SQLite, PostgreSQL };

    explicit TestDatabase(Engine engine = Engine::SQLite, bool withSchema = true);
    ~TestDatabase();
    TestDatabase(const TestDatabase&) = delete;
    TestDatabase& operator=(const TestDatabase&) = delete;

    static bool PostgresAvailable();
    // True when KOVA_SKIP_POSTGRES=1 asks to skip the PostgreSQL tests and CI is not set.
    static bool PostgresSkipAllowed();
    // Why there is no server, and what to do about it.
    static std::string PostgresMissingText();
    static const char* EngineName(Engine engine) { return engine == Engine::SQLite ? "SQLite" : "PostgreSQL"; }

    Engine GetEngine() const { return m_engine; }
    // The connection string of the database ("Conn String" of a settings file).
    const std::string& ConnString() const { return m_connString; }
    // A temporary folder that lives as long as the object (the SQLite file is in it).
    const std::string& Folder() const { return m_folder; }

    // Runs one statement ($1, $2 ... placeholders) on a connection of its own.
    DbResult Exec(const std::string& sql, const std::vector<DbParam>& params = {});
    // The first column of the first row, or "" without rows / for NULL.
    std::string Scalar(const std::string& sql, const std::vector<DbParam>& params = {});
    // An open access to the database as the named node writes and reads it.
    std::unique_ptr<CDbAccess> OpenAsNode(const std::string& node) const;

private:
    Engine m_engine;
    std::string m_folder;
    std::string m_connString;
    std::string m_dbName;  // PostgreSQL only
};

// In SetUp or a test body: ends the test when the engine has no server, as a failure or,
// when a local run asked for it, as a skip.
#define KOVA_REQUIRE_ENGINE(engine)                                                               \
    do {                                                                                          \
        if ((engine) == TestDatabase::Engine::PostgreSQL && !TestDatabase::PostgresAvailable()) { \
            if (TestDatabase::PostgresSkipAllowed())                                              \
                GTEST_SKIP() << TestDatabase::PostgresMissingText();                              \
            else                                                                                  \
                GTEST_FAIL() << TestDatabase::PostgresMissingText();                              \
        }                                                                                         \
    } while (0)
