/*
 * Makes a P-256 key and a certificate carrying that key and signed by it, with the same name as
 * subject and issuer. Both can be rendered as PEM text through a memory BIO.
 */
#pragma once
// A key and a self-signed certificate made in memory, for tests that speak TLS.
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace testsupport {

// A key and a self-signed certificate for "localhost", valid for a day.
struct SelfSigned {
    // The deleters free the key and certificate when the SelfSigned is destroyed.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, &EVP_PKEY_free};
    std::unique_ptr<X509, decltype(&X509_free)> certificate{nullptr, &X509_free};

    std::string CertificatePem() const {
        return Pem([this](BIO* bio) { PEM_write_bio_X509(bio, certificate.get()); });
    }
    std::string KeyPem() const {
        return Pem([this](BIO* bio) {
            PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
        });
    }

private:
    template <class Write>
    static std::string Pem(Write write) {
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
        write(bio.get());
        char* data = nullptr;
        // The data pointer points into the BIO's buffer and is not NUL-terminated, so the string
        // copies exactly length bytes before the BIO is freed.
        const long length = BIO_get_mem_data(bio.get(), &data);
        return std::string(data, static_cast<std::size_t>(length));
    }
};

inline SelfSigned MakeSelfSigned(const char* commonName = "localhost") {
    SelfSigned made;
    made.key.reset(EVP_EC_gen("P-256"));
    made.certificate.reset(X509_new());
    X509* certificate = made.certificate.get();
    // If either allocation failed, the struct is returned with whatever it holds.
    if (!made.key || !certificate) return made;
    // The version field is zero-based, so 2 means an X.509 v3 certificate.
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
    // Starting validity a minute in the past tolerates small clock differences between peers.
    X509_gmtime_adj(X509_getm_notBefore(certificate), -60);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 24 * 3600);
    X509_set_pubkey(certificate, made.key.get());
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
    // Using the subject name as the issuer is what makes the certificate self-signed.
    X509_set_issuer_name(certificate, name);
    // If signing fails, only the certificate is dropped and the key is kept.
    if (X509_sign(certificate, made.key.get(), EVP_sha256()) == 0) made.certificate.reset();
    return made;
}

}  // namespace testsupport
