#pragma once
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/thread/thread.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "smtpserver/AcceptPause.h"
#include "smtpserver/AsioSmtprConnection.h"
#include "smtpserver/AwaitingReplies.h"
#include "smtpserver/ServerTls.h"

class CListeningOn;

namespace SmtpServer {

// What the server works with, beyond what its connections use; the service owns it all.
struct ServerParts {
    ConnectionServices connections;
    // Makes the session of each accepted connection; called on the I/O threads once serving.
    std::function<std::unique_ptr<CSmtprSession>()> newSession;
    CListeningOn& listening;  // told where the listener was opened
    // What each new connection offers for STARTTLS, read when it is accepted; null: no TLS.
    const CServerTls* tls = nullptr;
};

// The SMTP receiver's listener: opens the port, accepts connections within the limits, and
// runs them on its I/O threads. It starts nothing else: the service does (see CServiceRoot).
class CAsioSmtprServer {
public:
    // Descriptors kept for the database connections, message stores, logs and child
    // processes when the connections are bounded by the process's descriptor limit.
    static constexpr std::size_t kDescriptorReserve = 128;
    // How long accepting pauses when the process or the system is out of descriptors.
    static constexpr std::chrono::milliseconds kAcceptPause{100};

    CAsioSmtprServer(const std::string& listenAddress, uint16_t listenPort, ServerParts parts);
    ~CAsioSmtprServer();
    CAsioSmtprServer(const CAsioSmtprServer&) = delete;
    CAsioSmtprServer& operator=(const CAsioSmtprServer&) = delete;

    // Opens the listener; false (with StartError) when it cannot be opened.
    bool Open();
    // One line for the operator: why Open failed.
    const std::string& StartError() const { return m_startError; }
    // Accepts and serves from here on, on the I/O threads; after Open.
    void StartServing();
    // Closes the listener and tells every open session "421 Service closing transmission
    // channel" (after the replies already on their way), then waits up to bound for the
    // connections to close.
    void CloseSessions(std::chrono::milliseconds bound);
    // Ends every connection and joins the I/O threads. Clients waiting for a deferred reply
    // have had it by then (the service answers them first, see AwaitingReplies).
    void Stop();

    // The connections whose client waits for its message to be stored.
    CAwaitingReplies& AwaitingReplies() { return m_awaitingReplies; }
    // Where the listener is, "127.0.0.1:6700".
    std::string ListeningOn() const { return m_listenAddress + ":" + std::to_string(m_listenPort); }
    // The most connections served at once that leave descriptors for the rest of the
    // service; 0 when the process has no descriptor limit.
    static int DescriptorBound(std::size_t descriptorLimit, std::size_t reserve);

    // The I/O context the connections run on; other listeners of the service (the metrics
    // endpoint) may share it and its threads, as long as they are opened before StartServing.
    boost::asio::io_context& IoContext() { return m_ioContext; }

    // I/O threads: the configured count (at most kMaxIoThreads) when it is 1 or more, else
    // one per processor, 2 to 12.
    static constexpr int kMaxIoThreads = 64;
    static int IoThreadCount(unsigned processors, int configured);

private:
    void OpenListener();
    // The settings-file values of the connections: idle time-out, I/O threads, descriptors.
    void ReadConnectionOptions();
    void StartAccept();
    void HandleAccept(const boost::system::error_code& error);
    std::unique_ptr<CSmtprSession> NewSession(const boost::asio::ip::address& peer) const;
    // Out of descriptors, the accept waits a moment instead of failing over and over.
    void PauseAccepting();
    void RunIoPool();
    void RunIoThread();

    std::string m_listenAddress;
    uint16_t m_listenPort;
    ServerParts m_parts;
    // Before the io_context: the connections it still holds when it is destroyed refer to them.
    ConnectionLimits m_limits;
    CConnectionCount m_connectionCount;
    CAwaitingReplies m_awaitingReplies;
    CConnectionSet m_openSessions;
    std::unique_ptr<CBufferMemory> m_bufferMemory;
    boost::asio::io_context m_ioContext;
    boost::asio::ip::tcp::acceptor m_acceptor;
    std::shared_ptr<CAsioSmtprConnection> m_pendingConnection;
    std::unique_ptr<boost::thread> m_ioPoolThread;
    boost::asio::steady_timer m_acceptPause;
    CAcceptPause m_acceptState;
    int m_ioThreads = 2;
    bool m_serving = false;
    std::string m_startError;
};

}  // namespace SmtpServer
