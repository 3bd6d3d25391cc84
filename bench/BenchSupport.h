#pragma once
// Helpers the benchmarks share: processor time, peak memory, a fresh PostgreSQL database.
#include <libpq-fe.h>
#include <sys/resource.h>

#include <string>

#include "db/DbConnection.h"

namespace bench {

inline double CpuSeconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec +
           (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

inline long PeakRssKb() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

// A new database of that name on the server (dropped first if it exists); its connection string.
inline std::string PgDatabase(const std::string& server, const std::string& name) {
    auto conn = CDbConnection::Connect(server, 15);
    conn->ExecuteScript("DROP DATABASE IF EXISTS " + name);
    conn->ExecuteScript("CREATE DATABASE " + name);
    char* error = nullptr;
    PQconninfoOption* options = PQconninfoParse(server.c_str(), &error);
    if (!options) {
        PQfreemem(error);
        return {};
    }
    std::string out;
    for (PQconninfoOption* o = options; o->keyword; ++o) {
        if (std::string(o->keyword) == "dbname" || !o->val || !*o->val) continue;
        out += std::string(o->keyword) + "='" + o->val + "' ";
    }
    PQconninfoFree(options);
    return out + "dbname=" + name;
}

}  // namespace bench
