#pragma once
// Signing keys made once per test program, as PEM text, for the DKIM tests.
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>
#include <string>

namespace testsupport {

inline std::string PrivateKeyPem(EVP_PKEY* key) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(length));
}

inline std::string MakeKeyPem(const char* type, size_t bits = 0) {
    EVP_PKEY* key = bits ? EVP_PKEY_Q_keygen(nullptr, nullptr, type, bits)
                         : EVP_PKEY_Q_keygen(nullptr, nullptr, type);
    std::string pem = PrivateKeyPem(key);
    EVP_PKEY_free(key);
    return pem;
}

inline const std::string& Rsa2048Pem() {
    static const std::string pem = MakeKeyPem("RSA", 2048);
    return pem;
}
inline const std::string& Rsa1024Pem() {
    static const std::string pem = MakeKeyPem("RSA", 1024);
    return pem;
}
inline const std::string& Ed25519Pem() {
    static const std::string pem = MakeKeyPem("ED25519");
    return pem;
}

}  // namespace testsupport
