#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "smtp/protocol/SmtprState.h"

class CDbAccess;
class CAuthPasswd;
class CSmtprReply;
struct CSmtprContext;
namespace ServerAuth {
class CServerAuth;
}

// Where a large body goes as it arrives, instead of being gathered whole in memory. The
// connection hands it every byte of the body, in order, then dispatches an empty unit.
class CBodySink {
public:
    virtual ~CBodySink() = default;
    virtual void Write(const char* data, size_t length) = 0;
};

// One SMTP session: lives as long as its connection. Touched by one I/O thread at a time.
// Texts are UTF-8; the fixed limits of the wire protocol are kept by the commands.
class CSmtprSession {
public:
    // A new session gets a fresh identifier "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}". The
    // context must outlive the session.
    explicit CSmtprSession(CSmtprContext& context);
    CSmtprSession(CSmtprContext& context, std::string sessionId);
    ~CSmtprSession();
    CSmtprSession(const CSmtprSession&) = delete;
    CSmtprSession& operator=(const CSmtprSession&) = delete;

    const char* Id() const { return sessionId.c_str(); }
    // What the commands reach beyond the session.
    CSmtprContext& Context() const { return m_context; }

    bool Has(uint32_t flags) const { return (state & flags) != 0; }

    // True when the connection is to be closed once the current reply is written:
    // after QUIT (state exactly Quit) or after a reply that ends the session.
    bool IsCloseRequested() const { return state == SmtprState::Quit || closeAfterReply; }
    void RequestClose() { closeAfterReply = true; }

    // Empties the envelope sender and the recipient list.
    void ClearEnvelope();
    // Ends a mail transaction: envelope emptied, MailGiven, RcptGiven, DataTransfer removed.
    void EndMailTransaction();
    // HELO and EHLO: state 0, envelope and mechanism dropped, authentication user
    // emptied; the password source stays.
    void ResetForGreeting();
    // Drops the mechanism object of an AUTH exchange.
    void DropMechanism();
    // Drops both the mechanism object and the password source.
    void DropAuthObjects();
    // The TLS handshake has ended well: the session knows nothing the client said in the
    // clear (state just Connected, so EHLO comes again; envelope, client domain and every
    // AUTH object and result forgotten) and from here on runs under TLS.
    void ResetAfterTlsHandshake();
    // STARTTLS may be offered: the connection can turn to TLS and has not yet.
    bool CanStartTls() const { return upgradeToTlsAfterReply && !tlsActive; }
    // AUTH is refused until TLS is on.
    bool AuthWaitsForTls() const { return tlsRequiredForAuth && !tlsActive; }

    // Sets a deferred reply (CSmtprReply::Defer) on the session's own thread, later.
    using ReplyFinisher = std::function<void(CSmtprSession&, CSmtprReply&)>;
    // Installed by the connection, callable from any thread: runs the finisher on the
    // session's thread and then writes the reply it set; does nothing once the connection
    // is gone. Empty where nobody can be answered later, and then no command defers.
    std::function<void(ReplyFinisher)> finishLater;
    // Installed by a connection that can speak TLS, called while a command is dispatched:
    // once the reply being set is written, the connection performs the TLS handshake on its
    // socket and reads everything after it through TLS; input the client sent in the clear
    // before the handshake is dropped. Empty where the connection cannot speak TLS.
    std::function<void()> upgradeToTlsAfterReply;
    // Set by the connection once its TLS handshake has ended well; never cleared.
    bool tlsActive = false;
    // Set by the connection from the service's TLS settings: AUTH only under TLS.
    bool tlsRequiredForAuth = false;

    std::string sessionId;
    std::string peerAddress;  // dotted IPv4 (an IPv6 text is kept whole)
    uint32_t state = 0;
    CDbAccess* db = nullptr;     // the database object of the dispatching I/O thread
    std::string clientDomain;    // 1 to 255 characters
    std::string envelopeSender;  // "local@domain", empty when there is none
    std::vector<std::string> recipients;
    // What MAIL asked for: SMTPUTF8 (UTF-8 addresses and headers) and BODY=8BITMIME.
    bool smtpUtf8 = false;
    bool eightBitMime = false;
    // The objects of an AUTH exchange, made by the AUTH command. They are never shared: a
    // shared_ptr binds the deleter where the object is made, so this layer can drop them
    // without knowing their types.
    std::shared_ptr<ServerAuth::CServerAuth> mechanism;
    std::shared_ptr<CAuthPasswd> passwordSource;
    std::string authUser;  // at most 128 characters, for log lines
    int authFailures = 0;  // failed logins of this connection
    // Set when the unit just dispatched ended an AUTH exchange: a client out of step may send
    // its password next, so an unknown command word of that unit is not logged as it is.
    bool authExchangeEnded = false;
    uint32_t xdataSize = 0;
    std::string transferKey;  // at most 40 characters
    uint32_t pdataSize = 0;
    // Set by XDATA PUT for a body that is written to its file as it arrives.
    std::shared_ptr<CBodySink> bodySink;
    bool closeAfterReply = false;
    // Set by a command to hold its reply back this long (a brake on guessing passwords); the
    // connection waits before it writes, and takes no further unit meanwhile.
    std::chrono::milliseconds replyDelay{0};

private:
    CSmtprContext& m_context;
};
