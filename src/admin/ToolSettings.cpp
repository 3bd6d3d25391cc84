/*
 * Reads the administration tool's settings from a settings file and derives the SQLite database
 * file from its connection string. Helpers create that file's folder, restrict its permissions and
 * warn about the settings file's mode. ReadToolSettings supplies the ToolSettings that the SQLite
 * helpers take.
 */
#include "admin/ToolSettings.h"

#include <cstring>
#include <filesystem>
#include <iostream>
#include <stdexcept>

#include "config/SettingNames.h"
#include "config/SettingsFile.h"
#include "db/DbConnection.h"
#include "platform/FileMode.h"
#include "platform/Paths.h"

namespace admin {

ToolSettings ReadToolSettings(const std::string& path) {
    CSettingsFile file;
    if (!file.Load(path))
        throw std::runtime_error("cannot read the settings file " + path + ": " + file.Error());
    ToolSettings s;
    s.path = path;
    // The connection string is the only required value. The other values fall back to defaults
    // from the executable's folder or the settings path.
    s.connString = file.Get(settingname::kConnString).value_or("");
    if (s.connString.empty())
        throw std::runtime_error("the settings file " + path + " has no \"Conn String\"");
    // programFolder is set before senderProgram, because the sender's default path is built from
    // it.
    s.programFolder = file.Get(settingname::kProgramFolder).value_or(platform::ExecutableFolder());
    s.commandEvent = file.Get(settingname::kCommandEvent).value_or(CommandEventNameFor(path));
    // As the service's launcher finds it.
    s.senderProgram =
        file.Get(settingname::kSenderProgram).value_or(s.programFolder + "/veduvudaz");
    s.nodeName = NodeNameOf(file);
    return s;
}

std::string SqliteFile(const ToolSettings& settings) {
    // An empty result means the engine is not SQLite; the callers then do nothing, since an empty
    // path has no parent.
    if (CDbConnection::EngineOf(settings.connString) != DbEngine::SQLite) return {};
    // The file name is whatever follows the sqlite: prefix. A relative name is placed under the
    // program folder, so sqlite:data/mail.db with folder /opt/x gives /opt/x/data/mail.db.
    std::filesystem::path file = settings.connString.substr(std::strlen("sqlite:"));
    if (file.is_relative()) file = std::filesystem::path(settings.programFolder) / file;
    return file.string();
}

void MakeSqliteFolder(const ToolSettings& settings) {
    const std::filesystem::path file = SqliteFile(settings);
    if (file.has_parent_path()) platform::MakeDirectories(file.parent_path().string());
}

void MakeSqliteFilesOwnerOnly(const ToolSettings& settings) {
    const std::string file = SqliteFile(settings);
    if (file.empty()) return;
    // The write-ahead log, shared-memory and rollback journal files that SQLite may create beside
    // the database get the same owner-only mode.
    for (const char* suffix : {"", "-wal", "-shm", "-journal"})
        platform::MakeOwnerOnly(file + suffix);
}

void WarnWhenReadableByOthers(const std::string& settingsPath) {
    // This only warns; the command still goes on.
    if (platform::IsReadableByOthers(settingsPath))
        std::cerr << "kova-admin: warning: the settings file " << settingsPath
                  << " is readable by other users; it names the database and may hold its "
                     "password (chmod o-r "
                  << settingsPath << ")\n";
}

}  // namespace admin
