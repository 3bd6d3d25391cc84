#pragma once
#include <span>
#include <string>

class CDbConnection;

// The settings rows of the product database: the SMTP receiver's rows (SmtpConfig) and
// the product-wide values (GlobalConfig).

// An SMTP receiver setting the service reads. Rows with a seed value are created by the
// schema on a fresh install; integer settings take only integers.
struct SmtpSettingInfo {
    const char* name;
    const char* seed;  // nullptr: not seeded, the service's default applies
    bool integer;
};

// In the order a fresh install returns them: Listen comes before the lists so that the
// allow list is loaded in allow-list mode.
std::span<const SmtpSettingInfo> KnownSmtpSettings();
// nullptr for a name the service does not read.
const SmtpSettingInfo* FindSmtpSetting(const std::string& name);

enum class SettingTable { Smtp, Global };
enum class SettingWrite {
    Replace,       // the admin tool: the value given wins
    KeepExisting,  // seeding: a value an operator has set is never overwritten
};

// Inserts a settings row, or replaces or keeps the value of an existing one.
void WriteSetting(CDbConnection& db, SettingTable table, const std::string& name,
                  const std::string& value, SettingWrite mode);
