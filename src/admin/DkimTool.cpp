/*
 * Makes DKIM keys with OpenSSL, writes the private key as PEM to a new file and prints the DNS
 * record to publish. It also checks a key with a sign-and-verify round trip. The private key text
 * is wiped from memory after use, both in the memory BIO and in the string.
 */
#include "admin/DkimTool.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <ostream>

#include "dkim/DkimSigner.h"
#include "dkim/DkimVerifier.h"
#include "platform/ExclusiveFile.h"

namespace admin {

namespace {

// Returns empty when the BIO cannot be made or the key cannot be written; the PEM is unencrypted,
// with no cipher and no passphrase.
std::string PrivateKeyPem(EVP_PKEY* key) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    if (!bio ||
        PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return {};
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    std::string pem(data, static_cast<size_t>(size));
    // The copy in the BIO is wiped before it is freed.
    OPENSSL_cleanse(data, static_cast<size_t>(size));
    return pem;
}

}  // namespace

bool GenerateDkimKey(const std::string& domain, const std::string& selector,
                     const DkimOptions& options, std::ostream& out, std::string& error) {
    // Both names are checked before any key is made, because they become part of the file path and
    // the record name.
    if (!dkim::IsDnsName(domain) || !dkim::IsDnsName(selector)) {
        error = "the domain and the selector must be DNS names";
        return false;
    }
    dkim::Key key;
    key.domain = domain;
    key.selector = selector;
    key.algorithm = options.algorithm;
    // The Ed25519 branch ignores bits; any other algorithm gets an RSA key of options.bits bits.
    EVP_PKEY* raw =
        options.algorithm == dkim::Algorithm::Ed25519Sha256
            ? EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")
            : EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(options.bits));
    if (!raw) {
        error = "the key cannot be made";
        return false;
    }
    // Handed to the shared pointer at once, so every later return frees the key.
    key.privateKey.reset(raw, EVP_PKEY_free);
    std::string pem = PrivateKeyPem(raw);
    if (pem.empty()) {
        error = "the key cannot be written as PEM";
        return false;
    }
    const std::string path = options.outFolder + "/" + selector + "._domainkey." + domain + ".pem";
    // A nonzero result is an errno value, which strerror turns into the message below.
    const int failure = platform::CreateNewFile(path, pem, 0600);
    // The PEM copy is wiped whether or not the file was written.
    OPENSSL_cleanse(pem.data(), pem.size());
    if (failure != 0) {
        error = "cannot create " + path + ": " + std::strerror(failure);
        return false;
    }
    // Lines starting with ';' are comments in a zone file, so the whole output can be pasted into
    // one; the second line is the key table entry.
    out << "; the private key is in " << path << "; the key table line:\n; " << domain << " "
        << selector << " " << dkim::AlgorithmName(key.algorithm) << " " << path << "\n"
        << DnsTxtRecord(key) << "\n";
    return true;
}

std::string DnsTxtRecord(const dkim::Key& key) {
    const std::string text = dkim::PublicKeyRecord(key);
    std::string record = key.selector + "._domainkey." + key.domain + ". IN TXT (";
    // Split into strings of 255 bytes, the most a TXT string holds: a 400-byte text gives strings
    // of 255 and 145 bytes.
    for (size_t i = 0; i < text.size(); i += 255) record += " \"" + text.substr(i, 255) + "\"";
    return record + " )";
}

bool CheckDkimKey(const dkim::Key& key, std::string& error) {
    // A fixed sample with CRLF line ends, whose From domain is the key's own domain.
    std::string message = "From: Check <check@" + key.domain +
                          ">\r\nTo: someone@example.org\r\nSubject: DKIM key check\r\n"
                          "Date: Mon, 14 Dec 2026 10:00:00 +0000\r\nMessage-ID: <check@" +
                          key.domain + ">\r\n\r\nA sample signed by kova-admin dkim --check.\r\n";
    CDkimSigner signer(CDkimSigner::Options{});
    if (!signer.Sign(message, key, 0, error)) return false;
    // The public half as a receiver takes it from the record to publish.
    const auto publicKey = dkim::PublicKeyFromRecord(
        dkim::PublicKeyRecordValue(key), key.algorithm == dkim::Algorithm::Ed25519Sha256);
    if (!publicKey) {
        error = "the key's public half cannot be read back from its record";
        return false;
    }
    // Verification uses the public key parsed from the record, so a record that does not match the
    // private key fails here.
    return dkim::Verify(message, publicKey.get(), error);
}

}  // namespace admin
