#pragma once
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "metrics/Counters.h"
#include "smtp/protocol/SmtprReply.h"
#include "smtp/protocol/SmtprUnit.h"
#include "smtpserver/AwaitingReplies.h"
#include "smtpserver/BufferMemory.h"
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
    // The input buffers of all connections; a body that would take the process past the
    // memory bound is dropped as it arrives and answered 452.
    CBufferMemory* buffers = nullptr;
    // Every connection being served, so that a stopping server can say goodbye to each.
    CConnectionSet* open = nullptr;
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
    // From any thread, at stop: the client gets "421 Service closing transmission channel"
    // after the replies already on their way, whatever its state, and the connection closes.
    void CloseForStop();

private:
    // Admits the connection within the connection limits, else sets the 421 reply.
    bool AdmitWithinLimits();
    void StartRead();
    // A new period of the idle time-out begins.
    void MoveDeadline();
    void HandleRead(const boost::system::error_code& error, std::size_t bytes);
    void HandleWrite(const boost::system::error_code& error);
    void RefuseWaitingMessage();
    // The deferred reply joins the output; the client counts as waiting until it is written.
    void QueueDeferredReply();
    void SayClosingAndClose();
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
    // Tells the buffer memory what the unit buffer holds now; false when it may not grow.
    bool TrackBufferMemory();
    // Makes room for bytes more in the unit buffer, within the buffer memory; false when the
    // room cannot be had.
    bool ReserveForRead(std::size_t bytes);
    void DropDiscardedBytes();
    // Counts the relay's copy of a DATA body in the buffer memory; false when it does not fit.
    bool HoldRelayCopy(std::size_t unitLength);
    void ReleaseRelayCopy();
    void RefuseBodyForMemory();
    void RefuseForMemory();
    void SetAwaitingReply(bool awaiting);

    // Dispatches the units the buffer holds, one after the other, then writes their replies
    // and reads on.
    void ProcessUnitBuffer();
    // False when the connection must not take the next unit now (the reply is deferred, or
    // the connection closes or turns to TLS after it).
    bool DispatchUnit(std::size_t unitLength);
    bool QueueReplyAndGoOn();
    void ConsumeUnit(std::size_t unitLength);
    // The reply set last joins the output; Flush writes the output, after the relay's
    // back-pressure pause or the session's reply delay when there is one.
    void QueueReply();
    void Flush();
    void HoldOutputFor(std::chrono::milliseconds delay);
    void WriteOutput();
    // Installs the session's way to be answered later, from any thread.
    void InstallReplyFinisher();
    void FinishDeferredReply(const std::function<void(CSmtprSession&, CSmtprReply&)>& finisher);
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
    std::string m_output;   // replies queued, not yet written
    std::string m_writing;  // the bytes of the write on its way
    bool m_writeInFlight = false;
    bool m_holdingOutput = false;  // a pause before the next write is running
    // The deferred reply has been queued / is part of the write on its way: the client
    // counts as waiting until it has been written.
    bool m_deferredQueued = false;
    bool m_writeCarriesDeferred = false;
    bool m_handshaking = false;
    // The service stops: the client's further units are not taken.
    bool m_stopping = false;
    bool m_registeredOpen = false;
    CBufferMemory::Usage m_bufferHeld;  // what the buffer memory counts for this connection
    std::size_t m_relayCopyHeld = 0;    // the same for the relay's copy of the last body
    // The body being received is dropped for want of memory; its end gets 452.
    bool m_bodyRefusedForMemory = false;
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
