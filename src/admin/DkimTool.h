#pragma once
#include <iosfwd>
#include <string>

#include "dkim/DkimKey.h"

// kova-admin dkim: makes a signing key and the DNS record that publishes its public half,
// and checks a key of the key table by signing a sample and verifying it.
namespace admin {

struct DkimOptions {
    dkim::Algorithm algorithm = dkim::Algorithm::RsaSha256;
    int bits = 2048;
    std::string outFolder = ".";
    bool check = false;
};

// The private key goes to "<outFolder>/<selector>._domainkey.<domain>.pem" (mode 0600,
// never over an existing file); the record to publish goes to out. False with error set.
bool GenerateDkimKey(const std::string& domain, const std::string& selector,
                     const DkimOptions& options, std::ostream& out, std::string& error);

// "SELECTOR._domainkey.DOMAIN IN TXT ( "..." "..." )": the record text in strings of at most
// 255 bytes, as a DNS TXT record holds it.
std::string DnsTxtRecord(const dkim::Key& key);

// Signs a sample message with the key and verifies the signature with the key's public half
// as a verifier that looked up the record would; false with error set when it fails.
bool CheckDkimKey(const dkim::Key& key, std::string& error);

}  // namespace admin
