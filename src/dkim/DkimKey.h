#pragma once
#include <memory>
#include <string>

struct evp_pkey_st;

// One signing key: the domain and selector a verifier looks it up by, its algorithm and the
// private key itself (OpenSSL's, read-only once loaded, so every delivery thread signs with it).
namespace dkim {

enum class Algorithm { RsaSha256, Ed25519Sha256 };

// Letters, digits, hyphens and underscores in labels joined by dots: a name DNS can hold (a
// domain, a selector), and nothing that changes what a path or record means.
bool IsDnsName(const std::string& name);

// "rsa-sha256" or "ed25519-sha256"; false for anything else.
bool ParseAlgorithm(const std::string& text, Algorithm& out);
const char* AlgorithmName(Algorithm algorithm);

// The smallest RSA key signed with: smaller keys are refused by large mailbox providers.
inline constexpr int kMinRsaBits = 2048;

struct Key {
    std::string domain;  // lower case
    std::string selector;
    Algorithm algorithm = Algorithm::RsaSha256;
    std::shared_ptr<evp_pkey_st> privateKey;
};

// Reads a PEM private key and checks that it suits the algorithm (an RSA key of kMinRsaBits
// or more, an Ed25519 key); nullptr with error set otherwise.
std::shared_ptr<evp_pkey_st> LoadPrivateKey(const std::string& path, Algorithm algorithm,
                                            std::string& error);
// The same for PEM text already read.
std::shared_ptr<evp_pkey_st> ParsePrivateKey(const std::string& pem, Algorithm algorithm,
                                             std::string& error);

// The p= value of the key's DNS record: the public key in base64 (RSA: its DER
// SubjectPublicKeyInfo; Ed25519: its 32 raw bytes).
std::string PublicKeyRecordValue(const Key& key);
// The whole TXT record text: "v=DKIM1; k=rsa; p=...".
std::string PublicKeyRecord(const Key& key);

}  // namespace dkim
