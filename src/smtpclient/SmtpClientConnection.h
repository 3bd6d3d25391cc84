#pragma once
#include <string>

#include "smtpclient/SmtpClientProtocol.h"
#include "smtpclient/SmtpClientSettings.h"
#include "smtpclient/SmtpClientStream.h"

// What one delivery attempt came to.
struct DeliveryReport {
    smtpclient::Outcome outcome = smtpclient::Outcome::TryLater;
    int code = 0;      // the reply that decided it; 0 when there was none
    std::string text;  // that reply, or what went wrong locally
    // Set for a failure that got no reply to class it by (smtpclient/ReplyClass.h).
    std::string replyClass;
};

// One kept mail session with a host: opened once, then many messages one after the other,
// with the envelope commands pipelined when the host allows it. Every wait is bounded by
// timeoutSeconds; a session that failed is closed and opened again by the next Deliver.
class CSmtpClientConnection {
public:
    explicit CSmtpClientConnection(SmtpClientSettings settings);
    ~CSmtpClientConnection();
    CSmtpClientConnection(const CSmtpClientConnection&) = delete;
    CSmtpClientConnection& operator=(const CSmtpClientConnection&) = delete;

    // Connects, reads the greeting, says EHLO, starts TLS and logs in as configured.
    bool Open(DeliveryReport& failure);
    bool IsOpen() const { return m_open; }
    // One mail transaction. MAIL asks for SMTPUTF8 and BODY=8BITMIME as the message needs
    // them (smtpclient/MessageNeeds.h); a message that needs SMTPUTF8 from a host that does
    // not offer it fails for good before MAIL, its addresses and bytes untouched.
    DeliveryReport Deliver(const std::string& from, const std::string& to,
                           const std::string& message);
    // QUIT and close; nothing is reported.
    void Close();
    bool TlsActive() const { return m_stream.TlsActive(); }
    TlsSessionInfo TlsDetails() const { return m_stream.TlsDetails(); }
    const smtpclient::Capabilities& Capabilities() const { return m_caps; }

private:
    bool Hello(DeliveryReport& failure);
    bool StartTls(DeliveryReport& failure);
    bool Login(DeliveryReport& failure);
    // A refused envelope or DATA: the transaction is reset, or the session dropped.
    DeliveryReport Refused(const smtpclient::Reply& reply);
    // The report of the reply that ended an attempt.
    DeliveryReport Report(const smtpclient::Reply& reply);
    // A session that failed (I/O error, time-out): closed, and the mail tried again later.
    DeliveryReport Broken(const std::string& what);
    void Drop();

    SmtpClientSettings m_settings;
    CSmtpClientStream m_stream;
    smtpclient::Capabilities m_caps;
    bool m_open = false;
};
