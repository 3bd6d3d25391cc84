/*
 * Reads the signing-key table into a vector of dkim::Key and looks keys up by domain, or by domain
 * and selector. LoadFile reads the file and derives the folder that relative key paths are taken
 * from, then hands the text to LoadText. LoadText checks each line, loads its private key at once,
 * and replaces m_keys only when every line has passed. Lookups compare domains in lower case and
 * selectors case-insensitively.
 */
#include "dkim/DkimKeyTable.h"

#include <cctype>
#include <fstream>
#include <sstream>

namespace {

std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::vector<std::string> Words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

}  // namespace

bool CDkimKeyTable::LoadFile(const std::string& path, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "the DKIM key table " + path + " cannot be read";
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) {
        error = "the DKIM key table " + path + " cannot be read";
        return false;
    }
    const size_t slash = path.rfind('/');
    // Example: "/etc/mail/keys" gives folder "/etc/mail", a bare "keys" gives ".", and "/keys"
    // gives an empty substring that becomes "/".
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
    return LoadText(text.str(), path, folder.empty() ? "/" : folder, error);
}

bool CDkimKeyTable::LoadText(const std::string& text, const std::string& source,
                             const std::string& folder, std::string& error) {
    std::vector<dkim::Key> keys;
    std::istringstream in(text);
    int number = 0;
    for (std::string line; std::getline(in, line);) {
        ++number;
        const std::string where = source + " line " + std::to_string(number) + ": ";
        // Strips the CR that getline leaves on CRLF lines, so Windows-edited tables parse the
        // same.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const size_t hash = line.find('#');
        // A '#' anywhere cuts the rest of the line, so a line that is only a comment ends up with
        // no words.
        if (hash != std::string::npos) line.resize(hash);
        const std::vector<std::string> words = Words(line);
        // number is still incremented for skipped lines, so error positions match the file's own
        // line numbers.
        if (words.empty()) continue;
        if (words.size() != 4) {
            error = where + "expected DOMAIN SELECTOR ALGORITHM KEYFILE";
            return false;
        }
        dkim::Key key;
        key.domain = Lower(words[0]);
        // The selector keeps its letter case as written. Only the domain is lowercased, and only
        // duplicate checks and lookups ignore the selector's case.
        key.selector = words[1];
        if (!dkim::IsDnsName(key.domain)) {
            error = where + "\"" + words[0] + "\" is no domain name";
            return false;
        }
        if (!dkim::IsDnsName(key.selector)) {
            error = where + "\"" + words[1] + "\" is no selector";
            return false;
        }
        if (!dkim::ParseAlgorithm(words[2], key.algorithm)) {
            error = where + "the algorithm must be rsa-sha256 or ed25519-sha256, not \"" +
                    words[2] + "\"";
            return false;
        }
        // The check runs against keys already accepted from this text, so the second of two
        // clashing lines is reported.
        for (const dkim::Key& other : keys)
            if (other.domain == key.domain && Lower(other.selector) == Lower(key.selector)) {
                error = where + "the domain and selector are listed twice";
                return false;
            }
        // words[3] is a word from the stream, so it is never empty and front() is valid.
        const std::string path = words[3].front() == '/' ? words[3] : folder + "/" + words[3];
        std::string why;
        // Every key file is opened and checked here, so one unusable key fails the whole load.
        key.privateKey = dkim::LoadPrivateKey(path, key.algorithm, why);
        if (!key.privateKey) {
            error = where + why;
            return false;
        }
        keys.push_back(std::move(key));
    }
    // m_keys changes only here; a load that fails at any line leaves the previous table in place.
    m_keys = std::move(keys);
    return true;
}

const dkim::Key* CDkimKeyTable::Find(const std::string& domain) const {
    const std::string lower = Lower(domain);
    for (const dkim::Key& key : m_keys)
        if (key.domain == lower) return &key;
    return nullptr;
}

const dkim::Key* CDkimKeyTable::Find(const std::string& domain, const std::string& selector) const {
    const std::string lower = Lower(domain);
    for (const dkim::Key& key : m_keys)
        if (key.domain == lower && Lower(key.selector) == Lower(selector)) return &key;
    return nullptr;
}
