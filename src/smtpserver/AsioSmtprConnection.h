#pragma once
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "metrics/Counters.h"
#include "smtp/protocol/SmtprReply.h"
#include "smtp/protocol/SmtprUnit.h"
#include "smtpserver/AwaitingReplies.h"
#include "smtpserver/ConnectionCount.h"
#include "smtpserver/ConnectionStream.h"
#include "smtpserver/ServerTls.h"

class CMailRelayQueue;
class CServiceLogs;
class CServiceSettings;
class CSmtprCmdTable;
class CSmtprSession;

namespace SmtpServer {

// Limits of the connections that the server may tune (tests shorten the idle time-out).
struct ConnectionLimits {
    // A client must make progress within each period: finish its unit (a command line or a
    // body) or send at least progressBytes of it; each reply written and each progressBytes
    // received start a new period. Trickling a byte now and then does not hold a connection.
    std::chrono::seconds idleTimeout{60};
    std::size_t progressBytes = 1024;
    std::chrono::seconds busyPause{5};
    std::size_t memoryLimitMiB = 1024;  // resident set above this: 421 at the greeting
    // Connections served at once are never more than this (0: no such bound), so that the
    // database connections, message stores and logs keep descriptors of their own.
    int descriptorBound = 0;
    CConnectionCount* count = nullptr;  // the server's count of connections served
};

// What every connection of a server uses; the service owns all of it.
struct ConnectionServices {
    CServiceLogs& logs;
    const CServiceSettings& settings;  // greeting, connection limits, IP filter
    const CSmtprCmdTable& commands;    // the units are dispatched with it
    CMailRelayQueue& relayQueue;       // its fill slows the clients down
};

// One accepted SMTP connection: greets, gathers complete units, hands each to the
// protocol layer, writes its one reply, and closes on QUIT, errors and idle time-out.
// Every handler runs through the connection's strand and holds a shared pointer to it.
class CAsioSmtprConnection : public std::enable_shared_from_this<CAsioSmtprConnection> {
public:
    // services, limits and awaiting belong to the server and outlive the connection.
    CAsioSmtprConnection(boost::asio::io_context& ioContext, const ConnectionServices& services,
                         const ConnectionLimits& limits, CAwaitingReplies& awaiting);
    ~CAsioSmtprConnection();

    boost::asio::ip::tcp::socket& Socket() { return m_stream.Socket(); }
    void SetSession(std::unique_ptr<CSmtprSession> session);
    // Before StartSession: the TLS offer in effect when the client connected. With a
    // certificate the session may ask for its stream to turn to TLS; without, it cannot.
    // The connection holds the offer, and so its certificate, until it closes.
    void OfferTls(std::shared_ptr<const TlsOffer> offer) { m_tlsOffer = std::move(offer); }
    void StartSession();
    // From any thread: when the client still waits for its deferred reply, it gets 421 and
    // the connection closes after the write (a stopping server whose bound has passed).
    void RefuseDeferredReply();

private:
    // Admits the connection within the connection limits, else sets the 421 reply.
    bool AdmitWithinLimits();
    void StartRead();
    // A new period of the idle time-out begins.
    void MoveDeadline();
    void HandleRead(const boost::system::error_code& error, std::size_t bytes);
    void HandleWrite(const boost::system::error_code& error);
    // Installs the session's way to ask for TLS after its reply, when there is a certificate.
    void InstallTlsUpgrade();
    void StartTlsHandshake();
    void HandleTlsHandshake(const boost::system::error_code& error);
    // Whatever the client sent in the clear after asking for TLS is dropped, never taken as
    // sent under TLS.
    void DropClearInput();
    void CheckDeadline();
    void WaitForDeadline();
    void CloseSocket();
    void SetAwaitingReply(bool awaiting);

    // Dispatches the unit the buffer holds, if it holds a complete one, else reads on.
    void ProcessUnitBuffer();
    void DispatchUnit(std::size_t unitLength);
    void ConsumeUnit(std::size_t unitLength);
    void ReplyAfterBackPressure();
    // Installs the session's way to be answered later, from any thread.
    void InstallReplyFinisher();
    void FinishDeferredReply(const std::function<void(CSmtprSession&, CSmtprReply&)>& finisher);
    void WriteReply();
    void RefreshThreadDb();
    void LogTransportError(const char* what, const boost::system::error_code& error);

    const ConnectionServices& m_services;
    const ConnectionLimits& m_limits;
    CAwaitingReplies& m_awaiting;
    std::shared_ptr<const TlsOffer> m_tlsOffer;
    std::unique_ptr<CSmtprSession> m_session;
    boost::asio::strand<boost::asio::io_context::executor_type> m_strand;
    CConnectionStream m_stream;
    std::vector<char> m_readBuffer;
    std::vector<char> m_unit;
    bool m_closeAfterWrite = false;
    // The session asked for TLS: the handshake follows the reply being written.
    bool m_tlsAfterWrite = false;
    std::unique_ptr<CConnectionCount::Ticket> m_ticket;
    // Counts this connection as open in the service's metrics from its start to its close.
    std::optional<CGaugeHold> m_openGauge;
    std::size_t m_progress = 0;  // bytes received in the current period
    bool m_timedOut = false;
    CSmtprUnitScanner m_scanner;
    boost::asio::steady_timer m_deadline;
    // The idle time-out: no input for this long closes the connection.
    std::chrono::steady_clock::time_point m_idleDeadline;
    boost::asio::steady_timer m_busyTimer;
    CSmtprReply m_reply;
    bool m_awaitingReply = false;
    // The deferred reply has been given (the store's outcome or the stop's 421): whatever
    // comes second is dropped, never written over a reply on its way.
    bool m_deferredReplyGiven = false;
    // When the relay decided the deferred reply; the stage times count until it is written.
    std::optional<std::chrono::steady_clock::time_point> m_answerDecidedAt;
};

}  // namespace SmtpServer
