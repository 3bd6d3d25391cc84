#pragma once
#include <string>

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
    // Credentials travel only inside TLS unless this is set.
    bool allowAuthWithoutTls = false;
    std::string heloName = "localhost";
    int timeoutSeconds = 60;
};
