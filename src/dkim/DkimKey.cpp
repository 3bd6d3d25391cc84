/*
 * Checks names and algorithm strings for the key table, loads and vets PEM private keys through
 * OpenSSL, and renders the public half as a DKIM TXT record. LoadPrivateKey reads the file under a
 * size cap and passes the text to ParsePrivateKey, which parses it and checks that the key suits
 * the algorithm. The returned shared_ptr owns the EVP_PKEY and frees it with EVP_PKEY_free.
 * PublicKeyRecordValue and PublicKeyRecord read the public part of that same key.
 */
#include "dkim/DkimKey.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cctype>
#include <fstream>
#include <iterator>
#include <vector>

#include "dkim/DkimBase64.h"

namespace dkim {

bool IsDnsName(const std::string& name) {
    // The whole name may have at most 253 characters and must not start or end with a dot.
    if (name.empty() || name.size() > 253 || name.front() == '.' || name.back() == '.')
        return false;
    size_t label = 0;
    for (char c : name) {
        if (c == '.') {
            // A dot right after another dot means an empty label, so "a..b" fails here.
            if (label == 0) return false;
            label = 0;
            continue;
        }
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
        // label counts characters since the last dot; a 64th character in one label fails.
        if (++label > 63) return false;
    }
    return true;
}

bool ParseAlgorithm(const std::string& text, Algorithm& out) {
    if (text == "rsa-sha256")
        out = Algorithm::RsaSha256;
    else if (text == "ed25519-sha256")
        out = Algorithm::Ed25519Sha256;
    else
        return false;
    return true;
}

const char* AlgorithmName(Algorithm algorithm) {
    return algorithm == Algorithm::RsaSha256 ? "rsa-sha256" : "ed25519-sha256";
}

std::shared_ptr<evp_pkey_st> ParsePrivateKey(const std::string& pem, Algorithm algorithm,
                                             std::string& error) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    // The BIO reads straight from pem's bytes, so pem has to outlive the read, which it does
    // within this call.
    EVP_PKEY* raw = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr;
    if (!raw) {
        error = "it holds no PEM private key (or one protected by a passphrase)";
        return nullptr;
    }
    // Ownership passes to the shared_ptr here, so every later return of nullptr still frees the
    // parsed key.
    std::shared_ptr<evp_pkey_st> key(raw, EVP_PKEY_free);
    const int type = EVP_PKEY_get_base_id(raw);
    if (algorithm == Algorithm::RsaSha256) {
        if (type != EVP_PKEY_RSA) {
            error = "it is no RSA key, which rsa-sha256 needs";
            return nullptr;
        }
        // Example: a 1024-bit RSA key is refused with a message naming 1024 and kMinRsaBits.
        if (EVP_PKEY_get_bits(raw) < kMinRsaBits) {
            error = "its RSA key has " + std::to_string(EVP_PKEY_get_bits(raw)) +
                    " bits; at least " + std::to_string(kMinRsaBits) + " are needed";
            return nullptr;
        }
    } else if (type != EVP_PKEY_ED25519) {
        error = "it is no Ed25519 key, which ed25519-sha256 needs";
        return nullptr;
    }
    return key;
}

std::shared_ptr<evp_pkey_st> LoadPrivateKey(const std::string& path, Algorithm algorithm,
                                            std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "the key file " + path + " cannot be read";
        return nullptr;
    }
    // A PEM key is a few kilobytes; more is no key file.
    constexpr size_t kMaxPem = 64 * 1024;
    // One byte more than the cap is requested: if gcount comes back as kMaxPem + 1, the file is
    // larger than 64 KiB.
    std::string pem(kMaxPem + 1, '\0');
    in.read(pem.data(), static_cast<std::streamsize>(pem.size()));
    // A file shorter than the buffer sets eof and fail but not bad, so only bad() counts as a read
    // error.
    if (in.bad()) {
        error = "the key file " + path + " cannot be read";
        return nullptr;
    }
    pem.resize(static_cast<size_t>(in.gcount()));
    if (pem.size() > kMaxPem) {
        error = "the key file " + path + " is too large for a key";
        return nullptr;
    }
    std::string why;
    auto key = ParsePrivateKey(pem, algorithm, why);
    if (!key) error = "the key file " + path + ": " + why;
    return key;
}

std::string PublicKeyRecordValue(const Key& key) {
    std::vector<unsigned char> bytes;
    if (key.algorithm == Algorithm::Ed25519Sha256) {
        size_t length = 32;
        bytes.resize(length);
        // length goes in as the buffer size and comes back as the bytes written; any failure
        // returns an empty string.
        if (EVP_PKEY_get_raw_public_key(key.privateKey.get(), bytes.data(), &length) != 1)
            return {};
        bytes.resize(length);
    } else {
        // The first i2d_PUBKEY call with a null output only measures the DER length. The second
        // one writes the DER and advances its own copy of the pointer, not bytes.data().
        const int length = i2d_PUBKEY(key.privateKey.get(), nullptr);
        if (length <= 0) return {};
        bytes.resize(static_cast<size_t>(length));
        unsigned char* out = bytes.data();
        i2d_PUBKEY(key.privateKey.get(), &out);
    }
    return Base64(bytes.data(), bytes.size());
}

// The k= value follows the algorithm, and p= is whatever PublicKeyRecordValue returns for the key.
std::string PublicKeyRecord(const Key& key) {
    return std::string("v=DKIM1; k=") +
           (key.algorithm == Algorithm::RsaSha256 ? "rsa" : "ed25519") +
           "; p=" + PublicKeyRecordValue(key);
}

}  // namespace dkim
