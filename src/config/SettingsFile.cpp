/*
 * Parses the settings file into a map from name to value, and derives the names of machine-wide
 * objects from paths. Load reads the whole file as bytes and passes the text to LoadText, which
 * clears the map first, so a second load keeps no names from the first; a name given twice keeps
 * its last value. InstanceObjectName hashes the normalised absolute form of a path into a
 * 16-hex-digit suffix. The command event, the share-send limit and the sender stop prefix are each
 * one fixed prefix plus that suffix. NodeNameOf prefers the file's value over the host name.
 */
#include "config/SettingsFile.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "config/SettingNames.h"
#include "platform/Paths.h"

namespace {
// Blanks, tabs and line ends are stripped at both ends, and an all-blank string gives empty.
// Stripping '\r' lets a file with CRLF line ends parse, since getline leaves the '\r' in place.
std::string Trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}
}  // namespace

bool CSettingsFile::Load(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        m_error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    return LoadText(ss.str());
}

bool CSettingsFile::LoadText(const std::string& text) {
    m_values.clear();
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::string t = Trim(line);
        if (t.empty() || t[0] == '#' || t[0] == ';') continue;
        size_t eq = t.find('=');
        if (eq == std::string::npos) continue;  // not a setting; ignored like a comment
        // Only the first '=' splits the line, so a value may itself hold '=': "A = b=c" stores
        // "b=c" under "A".
        m_values[Trim(t.substr(0, eq))] = Trim(t.substr(eq + 1));
    }
    return true;
}

std::optional<std::string> CSettingsFile::Get(const std::string& name) const {
    auto it = m_values.find(name);
    if (it == m_values.end()) return std::nullopt;
    return it->second;
}

std::string InstanceObjectName(const std::string& prefix, const std::string& path) {
    std::error_code ec;
    std::filesystem::path normal = std::filesystem::weakly_canonical(path, ec);
    // A path that cannot be resolved on disk still gets a name, made from its absolute form tidied
    // as text alone.
    if (ec) normal = std::filesystem::absolute(path, ec).lexically_normal();
    // A folder named with or without its last slash is the same instance.
    std::string text = normal.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    // FNV-1a: stable across builds and machines, which std::hash is not.
    uint64_t hash = 14695981039346656037ull;
    for (unsigned char c : text) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    char suffix[17];
    // The buffer holds exactly 16 lowercase hex digits and the terminator, so every suffix has the
    // same length.
    std::snprintf(suffix, sizeof(suffix), "%016llx", static_cast<unsigned long long>(hash));
    return prefix + suffix;
}

std::string CommandEventNameFor(const std::string& settingsPath) {
    return InstanceObjectName("/KM4_COMMAND_EVENT_", settingsPath);
}

bool IsNodeName(const std::string& text) {
    if (text.empty() || text.size() > 64) return false;
    return std::all_of(text.begin(), text.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '.' || c == '-' || c == '_';
    });
}

std::string NodeNameOf(const CSettingsFile& file) {
    if (std::optional<std::string> name = file.Get(settingname::kNodeName)) return *name;
    const std::string host = platform::HostName();
    return IsNodeName(host) ? host : "localhost";
}

std::string ShareSendLimitNameFor(const std::string& programFolder) {
    return InstanceObjectName("/ShareSendLimit_", programFolder);
}

std::string SenderStopPrefixFor(const std::string& programFolder) {
    return InstanceObjectName("/KM4_SMTPS_STOP_", programFolder) + "_";
}
