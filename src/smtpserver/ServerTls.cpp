/*
 * Turns the settings file's TLS values into a server TLS context and keeps the receiver's current
 * offer built from them. TlsFiles::From reads the settings. MakeServerTlsContext builds and checks
 * the context and throws on any failure. CServerTls::Load catches that exception as a returned
 * reason, and swaps in the new offer under a mutex only when everything worked. Connections take
 * the offer through Current and keep the shared pointer they got, so a later Load never changes an
 * offer in use.
 */
#include "smtpserver/ServerTls.h"

#include <openssl/ssl.h>

#include <stdexcept>

#include "config/IntText.h"
#include "config/SettingNames.h"

namespace SmtpServer {

namespace {

namespace ssl = boost::asio::ssl;

// Turns a failed Asio step into an exception that names the step and gives the system's reason.
void Check(const boost::system::error_code& error, const std::string& what) {
    if (error) throw std::runtime_error(what + ": " + error.message());
}

}  // namespace

TlsFiles TlsFiles::From(const std::function<std::string(const char* name)>& valueOf) {
    TlsFiles files;
    files.certificate = valueOf(settingname::kTlsCertificateFile);
    files.key = valueOf(settingname::kTlsKeyFile);
    const std::string required = valueOf(settingname::kSmtpRequireTlsForAuth);
    // With the setting absent, TLS is required for AUTH exactly when a certificate is set.
    // Otherwise any nonzero number turns it on: "0" gives false and "1" gives true.
    files.requiredForAuth =
        required.empty() ? !files.certificate.empty() : ParseIntLikeWtoi(required) != 0;
    return files;
}

std::shared_ptr<ssl::context> MakeServerTlsContext(const std::string& certificate,
                                                   const std::string& key) {
    auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
    boost::system::error_code error;
    context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                             ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                             ssl::context::no_tlsv1_1 | ssl::context::no_compression |
                             ssl::context::single_dh_use,
                         error);
    Check(error, "cannot set the TLS options");
    SSL_CTX* native = context->native_handle();
    if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1)
        throw std::runtime_error("cannot require TLS 1.2 or newer");
    // A client may not renegotiate: it costs the server a handshake each time it asks.
    SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    context->use_certificate_chain_file(certificate, error);
    Check(error, "cannot load the TLS certificate file " + certificate);
    // An empty key name means the key is read from the certificate file itself.
    const std::string& keyFile = key.empty() ? certificate : key;
    context->use_private_key_file(keyFile, ssl::context::pem, error);
    Check(error, "cannot load the TLS key file " + keyFile);
    // Finds a key that does not match its certificate here, at load time, rather than at the first
    // handshake.
    if (SSL_CTX_check_private_key(native) != 1)
        throw std::runtime_error("the TLS key " + keyFile + " does not belong to the certificate " +
                                 certificate);
    return context;
}

std::string CServerTls::Load(const TlsFiles& files) {
    auto offer = std::make_shared<TlsOffer>();
    offer->requiredForAuth = files.requiredForAuth;
    offer->certificateFile = files.certificate;
    // Without a certificate the offer keeps a null context. A key without a certificate is
    // refused, and the offer in place stays.
    if (!files.certificate.empty()) {
        try {
            offer->context = MakeServerTlsContext(files.certificate, files.key);
        } catch (const std::exception& e) {
            return e.what();
        }
    } else if (!files.key.empty()) {
        return std::string("a TLS key file without a certificate file (\"") +
               settingname::kTlsCertificateFile + "\")";
    }
    // The lock covers only the pointer swap; building the context, which reads files, happens
    // before it.
    std::lock_guard<std::mutex> guard(m_lock);
    m_current = std::move(offer);
    return {};
}

std::shared_ptr<const TlsOffer> CServerTls::Current() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_current;
}

std::string CServerTls::Negotiated(SSL* ssl) {
    // A null handle, as on a connection before STARTTLS, gives "none".
    if (!ssl) return "none";
    const char* cipher = SSL_get_cipher_name(ssl);
    return std::string(SSL_get_version(ssl)) + "," + (cipher ? cipher : "unknown");
}

}  // namespace SmtpServer
