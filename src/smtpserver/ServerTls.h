#pragma once
#include <boost/asio/ssl/context.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace SmtpServer {

// What the receiver offers for STARTTLS at one moment. Never changed once made: a reload
// makes a new one, and a connection keeps the one it started with (and with it its
// certificate) until it closes.
struct TlsOffer {
    // The certificate and key, ready for handshakes; null when no certificate is configured,
    // and then STARTTLS is not offered.
    std::shared_ptr<boost::asio::ssl::context> context;
    // AUTH is refused before STARTTLS.
    bool requiredForAuth = false;
    std::string certificateFile;  // for log lines
};

// The TLS settings of the settings file.
struct TlsFiles {
    std::string certificate;  // PEM, the server's certificate and its chain; empty: no TLS
    std::string key;          // PEM; empty: the key is in the certificate file
    bool requiredForAuth = false;

    // valueOf(name) gives a settings-file value, empty when absent. "SMTP Require TLS For
    // Auth" defaults to on when a certificate is configured, else off.
    static TlsFiles From(const std::function<std::string(const char* name)>& valueOf);
};

// A server context with the certificate and key of files: TLS 1.2 and newer only, no
// compression, no renegotiation, the server's cipher order. Throws std::runtime_error with
// a line for the operator when a file cannot be read or the key does not fit.
std::shared_ptr<boost::asio::ssl::context> MakeServerTlsContext(const std::string& certificate,
                                                                const std::string& key);

// The receiver's current TLS offer, read by every new connection and replaced as a whole by
// Load, so that a new certificate serves new connections while open ones keep theirs.
// Thread-safe.
class CServerTls {
public:
    // Makes the offer of files and, when that worked, puts it in place; else the offer in
    // place stays and the reason is returned (empty: loaded).
    std::string Load(const TlsFiles& files);
    std::shared_ptr<const TlsOffer> Current() const;

    // The protocol and cipher a handshake agreed on, "TLSv1.3,TLS_AES_256_GCM_SHA384".
    static std::string Negotiated(SSL* ssl);

private:
    mutable std::mutex m_lock;
    std::shared_ptr<const TlsOffer> m_current = std::make_shared<TlsOffer>();
};

}  // namespace SmtpServer
