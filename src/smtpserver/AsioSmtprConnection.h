#pragma once
#include <boost/asio.hpp>
#include <boost/asio/deadline_timer.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "metrics/Counters.h"
#include "smtp/protocol/SmtprReply.h"
#include "smtp/protocol/SmtprUnit.h"
#include "smtpserver/ConnectionCount.h"

class CMailRelayQueue;
class CSmtprCmdTable;
class CSmtprSession;

namespace SmtpServer {

// Limits of the connections that the server may tune (tests shorten the idle time-out).
struct ConnectionLimits {
    // A client must make progress within each period: finish its unit (a command line or a
    // body) or send at least progressBytes of it; each reply written and each progressBytes
    // received start a new period. Trickling a byte now and then does not hold a connection.
    boost::posix_time::time_duration idleTimeout = boost::posix_time::seconds(60);
    std::size_t progressBytes = 1024;
    boost::posix_time::time_duration busyPause = boost::posix_time::seconds(5);
    std::size_t memoryLimitMiB = 1024;  // resident set above this: 421 at the greeting
    // Connections served at once are never more than this (0: no such bound), so that the
    // database connections, message stores and logs keep descriptors of their own.
    int descriptorBound = 0;
    CConnectionCount* count = nullptr;  // the server's count of connections served
};

// One accepted SMTP connection: greets, gathers complete units, hands each to the
// protocol layer, writes its one reply, and closes on QUIT, errors and idle time-out.
// Every handler runs through the connection's strand and holds a shared pointer to it.
class CAsioSmtprConnection : public boost::enable_shared_from_this<CAsioSmtprConnection> {
public:
    // commands: the table the units are dispatched with; relayQueue: whose fill slows the
    // client down. Both outlive the connection.
    CAsioSmtprConnection(boost::asio::io_service& ioService, const ConnectionLimits& limits,
                         const CSmtprCmdTable& commands, CMailRelayQueue& relayQueue);
    ~CAsioSmtprConnection();

    boost::asio::ip::tcp::socket& Socket() { return m_socket; }
    // Sessions of the process whose client waits for a deferred reply (a DATA body waiting
    // to be stored); a stopping server lets them have their answer first.
    static int AwaitingReplies();
    // Answers every session that still waits 421 and closes it after the write: a stopping
    // server whose bound has passed. What they sent does not count as accepted.
    static void RefuseAwaitingReplies();
    void SetSession(std::unique_ptr<CSmtprSession> session);
    void StartSession();

private:
    // Admits the connection within the connection limits, else sets the 421 reply.
    bool AdmitWithinLimits();
    void StartRead();
    // A new period of the idle time-out begins.
    void MoveDeadline();
    void HandleRead(const boost::system::error_code& error, std::size_t bytes);
    void HandleWrite(const boost::system::error_code& error);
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

    const ConnectionLimits& m_limits;
    const CSmtprCmdTable& m_commands;
    CMailRelayQueue& m_relayQueue;
    std::unique_ptr<CSmtprSession> m_session;
    boost::asio::io_service::strand m_strand;
    boost::asio::ip::tcp::socket m_socket;
    std::vector<char> m_readBuffer;
    std::vector<char> m_unit;
    bool m_closeAfterWrite = false;
    std::unique_ptr<CConnectionCount::Ticket> m_ticket;
    // Counts this connection as open in the service's metrics from its start to its close.
    std::optional<CGaugeHold> m_openGauge;
    std::size_t m_progress = 0;  // bytes received in the current period
    bool m_timedOut = false;
    CSmtprUnitScanner m_scanner;
    boost::asio::deadline_timer m_deadline;
    // The idle time-out: no input for this long closes the connection.
    boost::posix_time::ptime m_idleDeadline;
    boost::asio::deadline_timer m_busyTimer;
    CSmtprReply m_reply;
    bool m_awaitingReply = false;
    // The deferred reply has been given (the store's outcome or the stop's 421): whatever
    // comes second is dropped, never written over a reply on its way.
    bool m_deferredReplyGiven = false;
    // When the relay decided the deferred reply; the stage times count until it is written.
    std::optional<std::chrono::steady_clock::time_point> m_answerDecidedAt;
};

}  // namespace SmtpServer
