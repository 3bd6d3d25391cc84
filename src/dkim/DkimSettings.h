#pragma once
#include <memory>
#include <string>

#include "dkim/DkimKeyTable.h"
#include "dkim/DkimSigner.h"

class CSettingsFile;

// How the sender signs, from the settings file: no "DKIM Key Table", no signing.
struct DkimSettings {
    std::string keyTableFile;     // "DKIM Key Table"; relative: from the program folder
    std::string fallbackDomain;   // "DKIM Fallback Domain"; lower case
    CDkimSigner::Options signer;  // "DKIM Signed Headers", "DKIM Canonicalization"

    bool Enabled() const { return !keyTableFile.empty(); }
    // False with error set for a value that cannot be used; the key table is not read here.
    bool Load(const CSettingsFile& file, const std::string& programFolder, std::string& error);
    // Reads the key table and checks that the fallback domain has a key; false with error
    // set (naming the file and line) otherwise.
    bool LoadKeys(CDkimKeyTable& keys, std::string& error) const;
};
