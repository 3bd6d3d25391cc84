/*
 * Checks and prints the settings the service and the senders use, from the settings file and from
 * the database. CheckEverySetting prints the file's findings first. Only when they hold no error
 * does it read the tool settings, open the database the file names and run CheckDatabaseSettings
 * on the SMTP rows and the GlobalConfig values. PrintEffectiveSettings lists each catalogue
 * setting with its value and source, then the SMTP rows, then the global rows. Unknown SMTP rows
 * are warnings, not errors, and a set password is masked before printing.
 */
#include "admin/SettingsReport.h"

#include <charconv>
#include <exception>
#include <map>

#include "admin/AdminCommands.h"
#include "admin/ToolSettings.h"
#include "config/SettingNames.h"
#include "config/SettingsCatalog.h"
#include "config/SettingsFile.h"
#include "db/DbAccess.h"
#include "db/DbConnection.h"
#include "db/DbOperatorQueries.h"
#include "db/DbSettings.h"

namespace admin {

namespace {

std::map<std::string, std::string> SmtpRows(CDbAccess& db) {
    std::map<std::string, std::string> rows;
    if (RecordsetPtr set = db.SmtpConfigSelectAll())
        for (; !set->IsEOF(); set->MoveNext())
            rows[set->GetString("s_attr_name")] = set->GetString("s_attr_value");
    return rows;
}

// The whole text must parse, so "12x", "" and "-1" fail; a whole number must also lie in 0 to
// 2147483647, so "2147483648" fails, and "0.5" passes only when whole is false.
bool IsNumber(const std::string& text, bool whole) {
    const char* end = text.data() + text.size();
    if (whole) {
        long long value = 0;
        auto [at, ec] = std::from_chars(text.data(), end, value);
        return ec == std::errc() && at == end && value >= 0 && value <= 2147483647LL;
    }
    double value = 0;
    auto [at, ec] = std::from_chars(text.data(), end, value);
    return ec == std::errc() && at == end && value >= 0;
}

// What the service and the senders make of a GlobalConfig value: empty when it suits.
std::string GlobalValueError(const std::string& name, const std::string& value) {
    // Names not listed here are not checked and always pass.
    if (name == "Version" || name == "RelayCampaignKeepLogDay" || name == "ShareSendLimit")
        return IsNumber(value, true) ? std::string() : "must be a whole number, 0 or more";
    if (name.rfind("SendRate_", 0) == 0)
        return IsNumber(value, false) ? std::string()
                                      : "must be a number of messages per second, 0 or more";
    return {};
}

std::string SmtpShown(const std::string& name, const std::string& value) {
    // A set password prints as "(set)"; an empty one prints empty, so the output still shows that
    // none is stored.
    return name == "AuthLoginPwd" && !value.empty() ? "(set)" : value;
}

// The names made from the settings file's path and the program folder are shown as made, so
// that the operator can find the semaphores (ls /dev/shm).
std::string DefaultValue(const SettingInfo& info, const ToolSettings& settings) {
    const std::string name = info.name;
    if (name == settingname::kCommandEvent) return CommandEventNameFor(settings.path);
    if (name == settingname::kShareSendLimit) return ShareSendLimitNameFor(settings.programFolder);
    if (name == settingname::kSenderStopPrefix) return SenderStopPrefixFor(settings.programFolder);
    if (name == settingname::kProgramFolder) return settings.programFolder;
    if (name == settingname::kNodeName) return settings.nodeName;
    return info.defaultValue;
}

}  // namespace

int CheckDatabaseSettings(CDbAccess& db, std::ostream& out) {
    int errors = 0;
    const std::map<std::string, std::string> smtp = SmtpRows(db);
    // ServerPort is the only SMTP row whose absence is counted as an error.
    if (smtp.find("ServerPort") == smtp.end()) {
        out << "database: error: no SMTP setting ServerPort (run kova-admin init-db)\n";
        ++errors;
    }
    for (const auto& [name, value] : smtp) {
        if (!FindSmtpSetting(name)) {
            out << "database: warning: SMTP setting \"" << name
                << "\" is not read by the service\n";
            // Rows the service does not read give a warning only; their values are neither checked
            // nor counted as errors.
            continue;
        }
        if (std::string error = SmtpSettingError(name, value); !error.empty()) {
            out << "database: error: " << error << "\n";
            ++errors;
        }
    }
    for (const auto& [name, value] : dbops::GlobalSettings(db)) {
        if (std::string error = GlobalValueError(name, value); !error.empty()) {
            out << "database: error: GlobalConfig " << name << " " << error << ", not \"" << value
                << "\"\n";
            ++errors;
        }
    }
    return errors;
}

bool CheckEverySetting(const std::string& settingsPath, std::ostream& out) {
    const std::vector<SettingsFinding> findings = CheckSettingsFileAt(settingsPath);
    for (const SettingsFinding& finding : findings)
        out << FormatSettingsFinding(settingsPath, finding) << "\n";
    // An error in the file stops the check before any database connection is tried; warnings alone
    // let it go on.
    if (HasSettingsError(findings)) return false;
    // The database's settings only once the file that names it is sound.
    try {
        const ToolSettings settings = ReadToolSettings(settingsPath);
        if (std::string warning = MultiHostWarning(settings.connString); !warning.empty())
            out << "database: warning: " << warning << "\n";
        CDbAccess db(CDbTarget(settings.connString, settings.programFolder, false));
        db.Open();
        if (!dbops::DatabaseInitialised(db)) {
            out << "database: error: no schema (run kova-admin init-db)\n";
            return false;
        }
        const int errors = CheckDatabaseSettings(db, out);
        db.Close();
        return errors == 0;
    } catch (const std::exception& e) {
        out << "database: error: " << e.what() << "\n";
        return false;
    }
}

void PrintEffectiveSettings(CDbAccess& db, const ToolSettings& settings, std::ostream& out) {
    CSettingsFile file;
    file.Load(settings.path);  // read before by the tool: it opened the database it names
    // A value found in the file is shown through ShownSettingValue and marked file; otherwise the
    // default is shown, with the names derived from the path and the folder.
    for (const SettingInfo& info : SettingsCatalog()) {
        const std::optional<std::string> value = file.Get(info.name);
        out << "file\t" << info.name << '\t'
            << (value ? ShownSettingValue(info, *value) : DefaultValue(info, settings)) << '\t'
            << (value ? "file" : "default") << '\n';
    }
    std::map<std::string, std::string> smtp = SmtpRows(db);
    for (const SmtpSettingInfo& info : KnownSmtpSettings()) {
        auto row = smtp.find(info.name);
        // Each known row found is erased, so what remains after the loop is exactly the rows no
        // known setting claimed.
        if (row != smtp.end()) {
            out << "smtp\t" << info.name << '\t' << SmtpShown(info.name, row->second)
                << "\tdatabase\n";
            smtp.erase(row);
        } else {
            // A known setting without a row shows its seed, or "(built in)" when it has none.
            out << "smtp\t" << info.name << '\t' << (info.seed ? info.seed : "(built in)")
                << "\tdefault\n";
        }
    }
    // Rows the service does not read, stored with --any-name.
    for (const auto& [name, value] : smtp)
        out << "smtp\t" << name << '\t' << SmtpShown(name, value) << "\tdatabase (not read)\n";
    // GlobalConfig values are printed as stored, with no masking or checking.
    for (const auto& [name, value] : dbops::GlobalSettings(db))
        out << "global\t" << name << '\t' << value << "\tdatabase\n";
}

}  // namespace admin
