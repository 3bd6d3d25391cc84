/*
 * Reads the DKIM settings from the settings file into DkimSettings and checks them, without
 * touching the key table. LoadKeys, called after Load, reads the table named there and checks it
 * against the fallback domain. Load fills the members one after another and stops at the first bad
 * value, setting error.
 */
#include "dkim/DkimSettings.h"

#include <cctype>

#include "config/SettingNames.h"
#include "config/SettingsFile.h"

namespace {

// Header names: printable characters other than the colon, so that h= stays one tag.
bool IsHeaderName(const std::string& name) {
    // Besides space, control characters, ':' and ';', any byte of 127 or above also fails: with a
    // signed char it is negative and caught by c <= ' '.
    if (name.empty() || name.size() > 76) return false;
    for (char c : name)
        if (c <= ' ' || c >= 127 || c == ':' || c == ';') return false;
    return true;
}

std::string Trimmed(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

}  // namespace

bool DkimSettings::Load(const CSettingsFile& file, const std::string& programFolder,
                        std::string& error) {
    keyTableFile = file.Get(settingname::kDkimKeyTable).value_or("");
    // A relative key-table path is resolved from programFolder; an empty value stays empty, which
    // leaves signing off.
    if (!keyTableFile.empty() && keyTableFile.front() != '/')
        keyTableFile = programFolder + "/" + keyTableFile;
    fallbackDomain = file.Get(settingname::kDkimFallbackDomain).value_or("");
    // Lowercased so that it compares directly with the lowercased domains in the key table.
    for (char& c : fallbackDomain)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::string canon =
        file.Get(settingname::kDkimCanonicalization).value_or("relaxed/relaxed");
    // Without the setting, "relaxed/relaxed" is parsed. On failure signer.canon keeps its earlier
    // value, because ParseCanonicalization writes only on success.
    if (!dkim::ParseCanonicalization(canon, signer.canon)) {
        error =
            "\"DKIM Canonicalization\" must be relaxed/relaxed, simple/simple, relaxed/simple "
            "or simple/relaxed, not \"" +
            canon + "\"";
        return false;
    }
    if (auto list = file.Get(settingname::kDkimSignedHeaders)) {
        signer.signedHeaders.clear();
        std::string name;
        bool from = false;
        // The loop runs one step past the end, so the last name is flushed as if a separator
        // followed it. Commas and colons both separate names.
        for (size_t i = 0; i <= list->size(); ++i) {
            if (i < list->size() && (*list)[i] != ',' && (*list)[i] != ':') {
                name += (*list)[i];
                continue;
            }
            name = Trimmed(name);
            // Empty entries such as the gap in "From,,To" are skipped. A list with no names at all
            // fails the From check below.
            if (name.empty()) continue;
            if (!IsHeaderName(name)) {
                error = "\"DKIM Signed Headers\" holds \"" + name + "\", which is no header name";
                return false;
            }
            std::string lower = name;
            for (char& c : lower)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            // The match ignores case, while the name is stored as written, and that spelling is
            // what later appears in h=.
            from = from || lower == "from";
            signer.signedHeaders.push_back(name);
            name.clear();
        }
        // A signature that leaves From out proves nothing about the sender.
        if (!from) {
            error = "\"DKIM Signed Headers\" must list From";
            return false;
        }
    }
    // This check needs only the two strings, so it runs here, before any file is read.
    if (!fallbackDomain.empty() && keyTableFile.empty()) {
        error = "\"DKIM Fallback Domain\" is set but no \"DKIM Key Table\"";
        return false;
    }
    return true;
}

bool DkimSettings::LoadKeys(CDkimKeyTable& keys, std::string& error) const {
    // LoadFile's own error, naming the file and line, is passed through unchanged.
    if (!keys.LoadFile(keyTableFile, error)) return false;
    if (keys.Empty()) {
        error = "the DKIM key table " + keyTableFile + " lists no key";
        return false;
    }
    // Find(domain) ignores selectors, so any key listed for the fallback domain is enough.
    if (!fallbackDomain.empty() && !keys.Find(fallbackDomain)) {
        error = "\"DKIM Fallback Domain\" " + fallbackDomain + " has no key in " + keyTableFile;
        return false;
    }
    return true;
}
