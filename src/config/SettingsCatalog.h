#pragma once
#include <span>
#include <string>
#include <vector>

// Every name of the settings file with the kind of value it takes, its default and what it
// does: the start of the service and of the sender check the file against it, and
// `kova-admin check` and `kova-admin settings` read it, so that a misspelt name or a value
// that does not parse is reported instead of silently giving the default.
enum class SettingKind {
    kText,           // any text
    kSecret,         // any text, never shown in the clear
    kInteger,        // a whole number from min to max
    kBoolean,        // 0 or 1
    kRate,           // a decimal number from min to max
    kHostPort,       // host:port
    kServerAddress,  // address or address:port (IPv6 in brackets with a port)
    kListenAddress,  // host:port to listen on; empty: off
    kPath,           // a file or folder; relative ones are taken from the program folder
    kChoice,         // one of the words of choices, separated by '|'
    kObjectName,     // a named semaphore: '/' and no other '/'
    kNodeName,       // 1 to 64 letters, digits, '.', '-' or '_'
    kSmtpListen,     // IPv4 address:port
};

struct SettingInfo {
    const char* name;
    SettingKind kind;
    const char* defaultValue;  // as the reader takes it when the name is absent
    const char* description;   // one line
    long long min = 0;
    long long max = 0;
    const char* choices = nullptr;
};

std::span<const SettingInfo> SettingsCatalog();
// nullptr for a name that no part of the system reads.
const SettingInfo* FindSetting(const std::string& name);
// The known name closest to a misspelt one (letter case aside), empty when none is close.
std::string NearestSettingName(const std::string& name);
// Empty when value suits the setting, else why not ("must be a whole number from 1 to ...").
std::string CheckSettingValue(const SettingInfo& info, const std::string& value);
// "(set)" for a secret with a value, the value otherwise.
std::string ShownSettingValue(const SettingInfo& info, const std::string& value);

// One finding of a settings-file check. Errors stop a start; warnings (an unknown name, a
// name set twice) do not.
struct SettingsFinding {
    enum class Level { kWarning, kError };
    Level level = Level::kError;
    int line = 0;  // 1-based; 0: the file as a whole
    std::string text;
};

// Checks the text of a settings file line by line: blank lines and lines starting with '#'
// or ';' are comments; every other line must be "Name=Value" with a known name and a value
// of its kind.
std::vector<SettingsFinding> CheckSettingsText(const std::string& text);
// The same for a file; a file that cannot be read is one error.
std::vector<SettingsFinding> CheckSettingsFileAt(const std::string& path);
bool HasSettingsError(const std::vector<SettingsFinding>& findings);
// "path:line: error: text", one finding.
std::string FormatSettingsFinding(const std::string& path, const SettingsFinding& finding);
// Empty when the file has no error, else every error in one line ("path:3: error: ...; ...").
std::string SettingsFileErrors(const std::string& path);
