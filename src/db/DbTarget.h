#pragma once
#include <string>

// Which database a CDbAccess opens and how: the connection string ("sqlite:PATH" or a
// PostgreSQL URI / key-value string), the folder a relative SQLite path is taken from, and
// whether a SQLite file that does not exist is created. The service and the admin tool say
// no to the last (only init-db makes a database, so a wrong path is reported instead of
// becoming an empty database); tests and init-db keep the default.
struct CDbTarget {
    CDbTarget() = default;
    // Implicit: a bare connection string is the default target (relative paths from the
    // executable's folder, missing SQLite files created).
    CDbTarget(std::string connection) : connectionString(std::move(connection)) {}
    CDbTarget(const char* connection) : connectionString(connection) {}
    CDbTarget(std::string connection, std::string folder, bool createMissing)
        : connectionString(std::move(connection)),
          baseFolder(std::move(folder)),
          createMissingSqlite(createMissing) {}

    std::string connectionString;
    std::string baseFolder;  // empty: the executable's folder
    bool createMissingSqlite = true;
    // The node this process runs on: written on the rows it owns (queue rows, events, sender
    // leases) when several machines share one database. Empty: no node, rows are anyone's.
    std::string node;
};
