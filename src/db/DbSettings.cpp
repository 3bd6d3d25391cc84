/*
 * Lists the SMTP receiver settings the service reads, with their seed values. WriteSetting writes
 * one settings row with a single upsert statement. StatementFor picks one of four fixed statements
 * by table and write mode, and the name and value are always bound as parameters.
 */
#include "db/DbSettings.h"

#include "db/DbConnection.h"

namespace {

// Order matters, as the header states. MaxMessageSize has no seed, so no row is created for it and
// the service's default applies.
constexpr SmtpSettingInfo kSmtpSettings[] = {
    {"ServerIP", "", false},
    {"ServerPort", "6700", true},
    {"Listen", "1", true},
    {"ListenAllowIPs", "a127.0.0.1", false},
    {"ListenDenyIPs", "", false},
    {"AuthType", "3", true},
    {"AuthLoginId", "", false},
    {"AuthLoginPwd", "", false},
    {"KeepLogDay", "7", true},
    {"EventKeepLogDay", "30", true},
    {"MaxMessageSize", nullptr, true},
    {"MaxXdataSize", "1073741824", true},
    {"MaxConnections", "2000", true},
    {"MaxConnectionsPerAddress", "200", true},
    {"MaxConnectionsPerNetwork", "500", true},
};

// Table and column names are fixed texts of this file; name and value are bound.
const char* StatementFor(SettingTable table, SettingWrite mode) {
    // Any table other than Smtp means GlobalConfig. Replace overwrites through the conflicting
    // key, with excluded holding the proposed row. KeepExisting's DO NOTHING leaves a present row
    // untouched, including its value.
    if (table == SettingTable::Smtp)
        return mode == SettingWrite::Replace
                   ? "INSERT INTO SmtpConfig (s_attr_name, s_attr_value) VALUES ($1, $2) "
                     "ON CONFLICT (s_attr_name) DO UPDATE SET s_attr_value = excluded.s_attr_value"
                   : "INSERT INTO SmtpConfig (s_attr_name, s_attr_value) VALUES ($1, $2) "
                     "ON CONFLICT (s_attr_name) DO NOTHING";
    return mode == SettingWrite::Replace
               ? "INSERT INTO GlobalConfig (gc_attr_name, gc_attr_value) VALUES ($1, $2) "
                 "ON CONFLICT (gc_attr_name) DO UPDATE SET gc_attr_value = excluded.gc_attr_value"
               : "INSERT INTO GlobalConfig (gc_attr_name, gc_attr_value) VALUES ($1, $2) "
                 "ON CONFLICT (gc_attr_name) DO NOTHING";
}

}  // namespace

std::span<const SmtpSettingInfo> KnownSmtpSettings() { return kSmtpSettings; }

// Linear, case-sensitive comparison against the fixed list.
const SmtpSettingInfo* FindSmtpSetting(const std::string& name) {
    for (const auto& setting : kSmtpSettings)
        if (name == setting.name) return &setting;
    return nullptr;
}

void WriteSetting(CDbConnection& db, SettingTable table, const std::string& name,
                  const std::string& value, SettingWrite mode) {
    db.Execute(StatementFor(table, mode), {name, value}, false);
}
