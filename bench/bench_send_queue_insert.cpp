// Rows per second of SendQueueInsert the way the relay writes them: Open(60, 300),
// one insert, Close, for every recipient. Runs on a fresh SQLite file and, when a
// server is given (argument or KOVA_TEST_PG), on a fresh PostgreSQL database.
//   bench_send_queue_insert [ROWS] [POSTGRES-CONNINFO]
#include <libpq-fe.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "db/DbAccess.h"
#include "db/DbConnection.h"
#include "db/DbSchema.h"

namespace {

// Every row carries the same message id; only recipient and position differ.
constexpr const char* kMsgId = "{7C9E6679-7425-40DE-944B-E07FC1F90AE7}";

// Rebuilds the server's conninfo with dbname replaced: each non-empty option is kept, quoted, with
// quotes and backslashes escaped, e.g. "host=db dbname=postgres" becomes "host='db'
// dbname=kova_bench_123". If parsing fails the string is returned unchanged.
std::string WithDatabase(const std::string& conninfo, const std::string& dbName) {
    char* error = nullptr;
    PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &error);
    if (!options) {
        PQfreemem(error);
        return conninfo;
    }
    std::string out;
    for (PQconninfoOption* o = options; o->keyword; ++o) {
        if (std::string(o->keyword) == "dbname" || !o->val || !*o->val) continue;
        std::string value;
        for (const char* p = o->val; *p; ++p) {
            if (*p == '\'' || *p == '\\') value += '\\';
            value += *p;
        }
        out += std::string(o->keyword) + "='" + value + "' ";
    }
    PQconninfoFree(options);
    return out + "dbname=" + dbName;
}

// rows per second; reuse = one CDbAccess for all rows (the relay's pooled path),
// otherwise a new object (and so a new physical connection) per row.
double Measure(const std::string& connString, int rows, bool reuse) {
    CDbAccess setup(connString);
    setup.Open();
    // The table is emptied first, so both measurements start from an empty SendQueue.
    setup.Connection().Execute("DELETE FROM SendQueue", {}, false);
    setup.Close();
    CDbAccess shared(connString);
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < rows; ++i) {
        // local is built every pass even when shared is used, so its construction is timed in both
        // modes.
        CDbAccess local(connString);
        CDbAccess& db = reuse ? shared : local;
        db.Open(60, 300);
        // Recipient addresses are unique per row and positions step by 1,500.
        db.SendQueueInsert(1, kMsgId, "sender@example.com", "user" + std::to_string(i) + "@example.org", 46000.5, 0,
                           static_cast<int64_t>(i) * 1500, 1200, 3000);
        db.Close();
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return rows / seconds;
}

void Report(const char* engine, const std::string& connString, int rows) {
    CDbAccess db(connString);
    db.Open();
    CreateOrUpgradeSchema(db);
    db.Close();
    double pooled = Measure(connString, rows, true);
    // A tenth of the rows, at least one: 5,000 gives 500, and 5 gives 1.
    double fresh = Measure(connString, rows / 10 > 0 ? rows / 10 : 1, false);
    std::printf("%-10s SendQueueInsert, open/insert/close per row, one CDbAccess: %10.0f rows/s (%d rows)\n", engine,
                pooled, rows);
    std::printf("%-10s SendQueueInsert, new CDbAccess (new connection) per row:   %10.0f rows/s (%d rows)\n", engine,
                fresh, rows / 10 > 0 ? rows / 10 : 1);
}

}  // namespace

int main(int argc, char** argv) {
    // A missing, zero, negative or unparsable count becomes 5,000.
    int rows = argc > 1 ? std::atoi(argv[1]) : 5000;
    if (rows <= 0) rows = 5000;
    // The second argument wins over KOVA_TEST_PG; with neither, only SQLite runs.
    std::string server = argc > 2 ? argv[2] : (std::getenv("KOVA_TEST_PG") ? std::getenv("KOVA_TEST_PG") : "");
    try {
        std::string folder = (std::filesystem::temp_directory_path() /
                              ("kova-bench-" + std::to_string(::getpid())))
                                 .string();
        std::filesystem::create_directories(folder);
        Report("SQLite", "sqlite:" + folder + "/bench.db", rows);
        std::filesystem::remove_all(folder);
        if (server.empty()) {
            std::printf("PostgreSQL skipped: give a server as the second argument or in KOVA_TEST_PG\n");
            return 0;
        }
        std::string dbName = "kova_bench_" + std::to_string(::getpid());
        // The database is created through a connection to the given server, and Report reaches it
        // through WithDatabase.
        CDbConnection::Connect(server, 15)->ExecuteScript("CREATE DATABASE " + dbName);
        Report("PostgreSQL", WithDatabase(server, dbName), rows);
        CDbConnection::Connect(server, 15)
            ->ExecuteScript("DROP DATABASE " + dbName + " WITH (FORCE)");
    } catch (const CDbError& e) {
        std::fprintf(stderr, "bench_send_queue_insert: %s (%s): %s\n", e.ErrorMessage().c_str(), e.Source().c_str(),
                     e.Description().c_str());
        return 1;
    }
    return 0;
}
