#pragma once
#include <string>
#include <vector>

#include "dkim/DkimKey.h"

// The signing keys: a file of lines "DOMAIN SELECTOR ALGORITHM KEYFILE" ("#" starts a
// comment, blank lines are skipped), every key read when the table is loaded so that a
// key that cannot be used shows at start and never as an unsigned message later.
class CDkimKeyTable {
public:
    // False with error naming the file and line of the first line that cannot be used
    // (a relative KEYFILE is taken from the table's folder).
    bool LoadFile(const std::string& path, std::string& error);
    // The same for the table's text; source names it in errors.
    bool LoadText(const std::string& text, const std::string& source, const std::string& folder,
                  std::string& error);

    // The first key listed for the domain (letter case ignored), or nullptr.
    const dkim::Key* Find(const std::string& domain) const;
    // The key of that domain and selector, or nullptr.
    const dkim::Key* Find(const std::string& domain, const std::string& selector) const;
    bool Empty() const { return m_keys.empty(); }

private:
    std::vector<dkim::Key> m_keys;
};
