#pragma once
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <memory>
#include <string>

#include "sender/SmtpClientProtocol.h"

// Where the sender delivers and how it speaks to that host.
struct SmartHostSettings {
    std::string host = "127.0.0.1";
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

// What one delivery attempt came to.
struct DeliveryReport {
    smtpclient::Outcome outcome = smtpclient::Outcome::TryLater;
    int code = 0;      // the reply that decided it; 0 when there was none
    std::string text;  // that reply, or what went wrong locally
};

// One kept connection to the smart host: opened once, then many messages one after the
// other, with the envelope commands pipelined when the host allows it. Every wait is
// bounded by timeoutSeconds; a connection that failed is closed and opened again by the
// next Deliver.
class CSmtpClientConnection {
public:
    explicit CSmtpClientConnection(SmartHostSettings settings);
    ~CSmtpClientConnection();
    CSmtpClientConnection(const CSmtpClientConnection&) = delete;
    CSmtpClientConnection& operator=(const CSmtpClientConnection&) = delete;

    // Connects, reads the greeting, says EHLO, starts TLS and logs in as configured.
    bool Open(DeliveryReport& failure);
    bool IsOpen() const { return m_open; }
    DeliveryReport Deliver(const std::string& from, const std::string& to,
                           const std::string& message);
    // QUIT and close; nothing is reported.
    void Close();
    bool TlsActive() const { return m_tlsActive; }
    const smtpclient::Capabilities& Capabilities() const { return m_caps; }

private:
    bool Write(const std::string& bytes);
    bool ReadReply(smtpclient::Reply& reply);
    bool Command(const std::string& line, smtpclient::Reply& reply);
    bool Hello(DeliveryReport& failure);
    bool StartTls(DeliveryReport& failure);
    bool Login(DeliveryReport& failure);
    // The report of the reply that ended an attempt.
    DeliveryReport Report(const smtpclient::Reply& reply);
    // A connection that failed (I/O error, time-out): closed, and the mail tried again later.
    DeliveryReport Broken(const std::string& what);
    void Drop();
    template <class Start>
    bool RunBounded(Start start);

    SmartHostSettings m_settings;
    boost::asio::io_context m_io;
    boost::asio::ssl::context m_tlsContext;
    std::unique_ptr<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>> m_stream;
    smtpclient::CReplyReader m_reader;
    smtpclient::Capabilities m_caps;
    bool m_open = false;
    bool m_tlsActive = false;
    std::string m_lastError;
};
