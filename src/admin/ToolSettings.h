#pragma once
#include <string>

// What kova-admin reads of the service's settings file, and the SQLite files it names.
namespace admin {

struct ToolSettings {
    std::string path;  // the settings file
    std::string connString;
    std::string programFolder;
    std::string commandEvent;  // "Command Event", else derived from the settings file's path
    std::string senderProgram;
    std::string nodeName;  // "Node Name", else the host name, as the service takes it
};

// Throws std::runtime_error when the file cannot be read or names no database.
ToolSettings ReadToolSettings(const std::string& path);

// The SQLite file of the settings, or empty for another engine.
std::string SqliteFile(const ToolSettings& settings);
// The folder of a SQLite file is made on the first init-db.
void MakeSqliteFolder(const ToolSettings& settings);
// The database holds the SMTP password: init-db leaves a SQLite file made readable by
// others before (and its side files) to its owner alone.
void MakeSqliteFilesOwnerOnly(const ToolSettings& settings);
// The settings file names the database and, for PostgreSQL, often its password: a warning
// on standard error when others may read it.
void WarnWhenReadableByOthers(const std::string& settingsPath);

}  // namespace admin
