/*
 * The SMTP listener and its I/O thread pool. Open resolves and binds the listening address.
 * StartServing reads the connection limits from the settings, queues the first accept, and starts
 * a pool thread that runs the shared io_context on several I/O threads. Each handled accept queues
 * the next one, and running out of descriptors hands the restart to a timer instead. CloseSessions
 * posts the listener's close onto the I/O threads, asks every open session to close, and polls
 * until they are gone. Stop then stops the io_context and joins the pool. Open must come before
 * StartServing, and the destructor calls Stop.
 */
#include "smtpserver/AsioSmtprServer.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <future>
#include <thread>
#include <vector>

#include "config/IntText.h"
#include "config/ListeningOn.h"
#include "config/ServiceSettings.h"
#include "config/SettingNames.h"
#include "db/DbAccess.h"
#include "log/ServiceLogs.h"
#include "metrics/ServiceMetrics.h"
#include "platform/CrashHandler.h"
#include "platform/ProcessMemory.h"
#include "smtp/protocol/SmtprSession.h"
#include "smtp/protocol/SmtprState.h"
#include "smtpserver/IoThreadDb.h"

namespace SmtpServer {

namespace {

// Socket calls fail with the name of the failed operation before the system's text.
struct ListenError : std::runtime_error {
    ListenError(const char* operation, const boost::system::error_code& error)
        : std::runtime_error(std::string(operation) + ": " + error.message()) {}
};

// Turns a set error_code into a ListenError, so OpenListener reads as a straight sequence of steps
// and Open catches the first failure in one place.
void Check(const char* operation, const boost::system::error_code& error) {
    if (error) throw ListenError(operation, error);
}

}  // namespace

// An empty address listens on every IPv4 interface, and a longer one is cut to 45 characters
// before it is resolved. The acceptor and the pause timer are bound to m_ioContext, which is
// declared before them.
CAsioSmtprServer::CAsioSmtprServer(const std::string& listenAddress, uint16_t listenPort,
                                   ServerParts parts)
    : m_listenAddress(listenAddress.empty() ? "0.0.0.0" : listenAddress.substr(0, 45)),
      m_listenPort(listenPort),
      m_parts(parts),
      m_acceptor(m_ioContext),
      m_acceptPause(m_ioContext),
      m_acceptState(parts.connections.logs.Activity()) {}

// Stop comes first, so no I/O thread still runs a handler while the pending connection and the
// acceptor are released. A close error is ignored because a destructor has nowhere to report it.
CAsioSmtprServer::~CAsioSmtprServer() {
    Stop();
    m_pendingConnection.reset();
    boost::system::error_code ignored;
    m_acceptor.close(ignored);
}

// A limit of 1024 with the reserve of 128 gives 896, because 1024 > 256. A limit of 200 cannot
// spare the whole reserve and gives 100. A limit of 1 gives 0 and is raised to 1.
int CAsioSmtprServer::DescriptorBound(std::size_t descriptorLimit, std::size_t reserve) {
    if (descriptorLimit == 0) return 0;
    // A limit too small for the whole reserve is shared half and half.
    const std::size_t bound =
        descriptorLimit > 2 * reserve ? descriptorLimit - reserve : descriptorLimit / 2;
    // Caps very large or unlimited descriptor limits so that the cast to int cannot overflow.
    constexpr std::size_t kMax = 1u << 30;
    return static_cast<int>(bound < 1 ? 1 : (bound > kMax ? kMax : bound));
}

// A configured 100 gives 64, and 0 or a negative value falls back to the processors. A processor
// count of 0 (unknown) gives 2, and 16 processors give 12.
int CAsioSmtprServer::IoThreadCount(unsigned processors, int configured) {
    if (configured >= 1) return std::min(configured, kMaxIoThreads);
    // One thread per processor: more threads than processors only hand each socket event
    // from thread to thread (measured on 2 processors: 20 % more processor time per
    // message with 4 threads than with 2). Two at least, so that one session waiting for
    // the database does not hold up every other.
    if (processors < 2) return 2;
    if (processors > 12) return 12;
    return static_cast<int>(processors);
}

void CAsioSmtprServer::OpenListener() {
    using boost::asio::ip::tcp;
    boost::system::error_code error;
    tcp::resolver resolver(m_ioContext);
    auto results =
        resolver.resolve(m_listenAddress, std::to_string(m_listenPort),
                         tcp::resolver::address_configured | tcp::resolver::numeric_service, error);
    Check("resolve", error);
    // A resolve that reports no error but yields no endpoint still fails, as host not found. Only
    // the first endpoint is used.
    if (results.empty()) throw ListenError("resolve", boost::asio::error::host_not_found);
    tcp::endpoint endpoint = *results.begin();
    m_acceptor.open(endpoint.protocol(), error);
    Check("open", error);
    // Lets a restarted service bind the port while connections of the previous listener still
    // linger in TIME_WAIT.
    m_acceptor.set_option(tcp::acceptor::reuse_address(true), error);
    Check("set_option", error);
    m_acceptor.bind(endpoint, error);
    Check("bind", error);
    m_acceptor.listen(boost::asio::socket_base::max_listen_connections, error);
    Check("listen", error);
}

// On any failure the acceptor is closed, so a half-opened socket does not stay behind, and the
// reason is kept for StartError. The listening address is published only after a successful open.
bool CAsioSmtprServer::Open() {
    try {
        OpenListener();
        m_parts.listening.Set(m_listenAddress, m_listenPort);
        return true;
    } catch (const std::exception& e) {
        boost::system::error_code ignored;
        m_acceptor.close(ignored);
        m_parts.connections.logs.Activity().Write(LogSource::kService, LogCode::kStartUp,
                                                  "Cannot listen the specified ip and port: %s\r\n",
                                                  e.what());
        m_startError = "cannot listen on " + m_listenAddress + ":" + std::to_string(m_listenPort) +
                       ": " + e.what() +
                       " (is another service using the port? see ServerIP and ServerPort)";
        return false;
    }
}

// Each value is parsed with ParseIntLikeWtoi. A non-positive idle time-out or memory limit keeps
// the default, and a negative reserve counts as 0.
void CAsioSmtprServer::ReadConnectionOptions() {
    const CServiceSettings& settings = m_parts.connections.settings;
    // Operators and tests may shorten the idle time-out of a connection.
    const int idleSeconds =
        ParseIntLikeWtoi(settings.FileValue(settingname::kSmtpIdleTimeout, "60"));
    if (idleSeconds > 0) m_limits.idleTimeout = std::chrono::seconds(idleSeconds);
    m_ioThreads = IoThreadCount(std::thread::hardware_concurrency(),
                                ParseIntLikeWtoi(settings.FileValue(settingname::kIoThreads, "0")));
    // Operators (and tests) may change how many descriptors stay out of the connections' reach.
    const int reserve = ParseIntLikeWtoi(
        settings.FileValue(settingname::kDescriptorReserve, std::to_string(kDescriptorReserve)));
    const std::size_t descriptorLimit = platform::DescriptorLimit();
    m_limits.descriptorBound =
        DescriptorBound(descriptorLimit, reserve < 0 ? 0 : static_cast<std::size_t>(reserve));
    // The limits hand each connection pointers to counters that the server owns, so these members
    // must outlive every connection.
    m_limits.count = &m_connectionCount;
    m_limits.open = &m_openSessions;
    const int memoryMiB = ParseIntLikeWtoi(
        settings.FileValue(settingname::kSmtpMemoryLimit, std::to_string(m_limits.memoryLimitMiB)));
    if (memoryMiB > 0) m_limits.memoryLimitMiB = static_cast<std::size_t>(memoryMiB);
    // The memory limit is in MiB: 512 becomes 536870912 bytes for the shared buffer bound.
    m_bufferMemory = std::make_unique<CBufferMemory>(m_limits.memoryLimitMiB * 1048576);
    m_limits.buffers = m_bufferMemory.get();
    const SmtpSettings smtp = settings.Smtp();
    // Logs only when the descriptor bound is tighter than the configured connection maximum, or
    // when no maximum is configured.
    if (m_limits.descriptorBound > 0 &&
        (smtp.maxConnections <= 0 || smtp.maxConnections > m_limits.descriptorBound))
        m_parts.connections.logs.Activity().Write(
            LogSource::kService, LogCode::kStartUp,
            "Connections are limited to %d by the descriptor limit of %d.\r\n",
            m_limits.descriptorBound, static_cast<int>(descriptorLimit));
}

// The options are read before the first accept, so the first connection already sees the limits.
// The pool thread starts last, once an accept is queued, so that io_context::run does not return
// at once for lack of work.
void CAsioSmtprServer::StartServing() {
    if (m_serving) return;
    m_serving = true;
    ReadConnectionOptions();
    StartAccept();
    CServiceMetrics::Instance().health.SetListenerAccepting(true);
    m_ioPoolThread = std::make_unique<boost::thread>(&CAsioSmtprServer::RunIoPool, this);
}

// Stopping the io_context makes every run() return, so each I/O thread leaves its loop and the
// pool thread's joins finish. Sessions are not told anything here; CloseSessions does that.
void CAsioSmtprServer::Stop() {
    if (!m_serving) return;
    m_serving = false;
    CServiceMetrics::Instance().health.SetListenerAccepting(false);
    m_ioContext.stop();
    if (m_ioPoolThread) m_ioPoolThread->join();
    m_ioPoolThread.reset();
}

// The whole call can take up to twice bound: up to bound for the listener to close, then up to
// bound for the sessions. With bound at 5000 ms it can last up to about 10 s.
void CAsioSmtprServer::CloseSessions(std::chrono::milliseconds bound) {
    if (!m_serving) return;
    // The listener closes first, on the I/O threads that use it, so that nobody is greeted
    // after the goodbyes.
    std::promise<void> closed;
    boost::asio::post(m_ioContext, [this, &closed] {
        boost::system::error_code ignored;
        m_acceptor.close(ignored);
        // Cancelling the pause timer makes its handler see an error, so accepting is not restarted
        // after the listener has closed.
        m_acceptPause.cancel();
        closed.set_value();
    });
    closed.get_future().wait_for(bound);
    // The set is snapshotted outside its lock, and each connection removes itself from
    // m_openSessions as it closes, which is what the loop below waits for.
    m_openSessions.ForEach([](CAsioSmtprConnection& connection) { connection.CloseForStop(); });
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (m_openSessions.Count() > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// A fresh connection object is made for every accept, and async_accept fills its socket. The
// handler captures this, so the server must outlive the running io_context, which the destructor's
// Stop ensures.
void CAsioSmtprServer::StartAccept() {
    m_pendingConnection = std::make_shared<CAsioSmtprConnection>(m_ioContext, m_parts.connections,
                                                                 m_limits, m_awaitingReplies);
    m_acceptor.async_accept(
        m_pendingConnection->Socket(),
        [this](const boost::system::error_code& error) { HandleAccept(error); });
}

void CAsioSmtprServer::PauseAccepting() {
    // Out of descriptors the listener accepts nobody until the pause ends.
    CServiceMetrics::Instance().health.SetListenerAccepting(false);
    m_acceptPause.expires_after(kAcceptPause);
    // Accepting restarts only when the timer expired normally and the listener is still open. A
    // cancel or close from CloseSessions ends the accept loop.
    m_acceptPause.async_wait([this](const boost::system::error_code& error) {
        if (!error && m_acceptor.is_open()) {
            CServiceMetrics::Instance().health.SetListenerAccepting(true);
            StartAccept();
        }
    });
}

void CAsioSmtprServer::HandleAccept(const boost::system::error_code& error) {
    // On a pause no new accept is queued here; the timer's handler queues it.
    if (m_acceptState.AfterAccept(error) == CAcceptPause::Next::Pause) {
        PauseAccepting();
        return;
    }
    if (!error) {
        CServiceMetrics::Instance().connectionsAccepted.Add();
        boost::system::error_code peerError;
        // remote_endpoint fails when the peer reset the connection between the accept and this
        // call.
        auto peer = m_pendingConnection->Socket().remote_endpoint(peerError);
        if (peerError) {
            // The peer has already gone: no session, nothing to log.
            m_pendingConnection->Socket().close(peerError);
        } else {
            auto session = NewSession(peer.address());
            m_parts.connections.logs.Activity().Write(LogSource::kConnection, LogCode::kInfo,
                                                      "%s,Connected from %s.\r\n", session->Id(),
                                                      session->peerAddress.c_str());
            m_pendingConnection->SetSession(std::move(session));
            // Read now, not when the connection was made: a certificate reloaded while the
            // listener waited serves this client.
            if (m_parts.tls) m_pendingConnection->OfferTls(m_parts.tls->Current());
            m_pendingConnection->StartSession();
        }
    }
    // After any other accept error the loop goes on with a new pending connection. Once
    // CloseSessions has closed the acceptor, the aborted accept lands here and the loop ends.
    if (m_acceptor.is_open()) StartAccept();
}

std::unique_ptr<CSmtprSession> CAsioSmtprServer::NewSession(
    const boost::asio::ip::address& address) const {
    auto session = m_parts.newSession();
    session->peerAddress =
        address.is_v4() || !address.to_v6().is_v4_mapped()
            ? address.to_string()
            : boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6())
                  .to_string();
    session->state = SmtprState::Connected;
    return session;
}

// Runs on its own thread so that StartServing returns at once. The thread count is fixed when the
// pool starts, and the call returns only after every I/O thread has ended.
void CAsioSmtprServer::RunIoPool() {
    const int count = m_ioThreads;
    std::vector<std::unique_ptr<boost::thread>> threads;
    for (int i = 0; i < count; ++i)
        threads.push_back(std::make_unique<boost::thread>(&CAsioSmtprServer::RunIoThread, this));
    for (auto& thread : threads) thread->join();
}

void CAsioSmtprServer::RunIoThread() {
    // Every command runs on these threads: a stack overflow in one must still be reported.
    platform::InstallThreadCrashStack();
    // Each I/O thread opens its own database access, which lives as long as the thread's run loop.
    CDbAccess db(m_parts.connections.settings.Database());
    const CIoThreadDb threadDb(db);
    for (;;) {
        try {
            // run() returns normally only after stop or when no work is left. An exception from a
            // handler leaves run(), and calling run() again resumes the remaining work.
            m_ioContext.run();
            break;
        } catch (const std::exception& e) {
            // A handler that throws must not end the process: log it and keep serving.
            m_parts.connections.logs.Activity().Write(LogSource::kRuntime, LogCode::kFailure,
                                                      "%s\r\n", e.what());
        }
    }
}

}  // namespace SmtpServer
