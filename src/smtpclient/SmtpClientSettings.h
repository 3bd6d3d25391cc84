#pragma once
#include <memory>
#include <string>

namespace boost::asio::ssl {
class context;
}

// Where a client delivers and how it speaks to that host.
struct SmtpClientSettings {
    std::string host = "127.0.0.1";
    // The host's name when host is one of its addresses (an MX host's, resolved beforehand):
    // the name TLS sends and checks the certificate against. Empty: host.
    std::string tlsName;
    std::string port = "25";
    std::string user;      // AUTH only when set
    std::string password;  // never logged
    enum class Tls { Off, WhenOffered, Required };
    Tls tls = Tls::WhenOffered;
    bool verifyCertificate = true;
    std::string caFile;  // empty: the system's trusted certificates
    // The TLS context the client's connections share (MakeClientTlsContext with caFile): made
    // once per transport, as making one reads the trusted certificates' configuration and
    // costs more than a whole mail session. Null: each connection makes its own.
    std::shared_ptr<boost::asio::ssl::context> tlsContext;
    // Credentials travel only inside TLS unless this is set.
    bool allowAuthWithoutTls = false;
    std::string heloName = "localhost";
    int timeoutSeconds = 60;
};
