#pragma once
#include <ostream>
#include <string>

#include "admin/ToolSettings.h"

class CDbAccess;

// `kova-admin check` and `kova-admin settings`: every setting the service and the sender
// read, from the settings file and from the database, checked or shown with where its value
// comes from.
namespace admin {

// Checks the settings file and, when it names a database that opens, the SMTP receiver rows
// and the GlobalConfig values; prints one line per finding ("path:line: error: ...").
// False when there was an error (warnings alone pass).
bool CheckEverySetting(const std::string& settingsPath, std::ostream& out);

// The database's settings rows and values; each finding is one line on out. The number of
// errors.
int CheckDatabaseSettings(CDbAccess& db, std::ostream& out);

// Every setting, tab-separated: table (file, smtp, global), name, value in effect, and where
// it comes from (file, database, default). Secrets show "(set)".
void PrintEffectiveSettings(CDbAccess& db, const ToolSettings& settings, std::ostream& out);

}  // namespace admin
