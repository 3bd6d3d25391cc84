/*
 * Opens the metrics endpoint's listening socket, from a host and port or from the settings file,
 * and keeps accepting connections on it, each handed to a CMetricsHttpSession. The server object
 * owns a shared Listener. Open binds that Listener's acceptor and starts the accept loop. Each
 * accept handler keeps the Listener alive and starts the next accept. A shared atomic count of
 * open sessions caps the connections: it goes up at accept and down in each session's destructor.
 * The destructor posts the acceptor's close to its strand, and the next accept completion then
 * sees it closed and ends the loop.
 */
#include "smtpserver/MetricsHttpServer.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "config/ServiceSettings.h"
#include "config/SettingNames.h"
#include "log/LogFile.h"
#include "metrics/MetricsPages.h"
#include "smtpserver/MetricsHttpSession.h"

namespace SmtpServer {

// The acceptor and its pending accept live as long as a handler refers to them, so a
// server object destroyed while the I/O threads still run leaves nothing dangling.
class CMetricsHttpServer::Listener : public std::enable_shared_from_this<Listener> {
public:
    // The acceptor runs on its own strand, so the close that Close posts never runs at the same
    // time as an accept handler.
    Listener(boost::asio::io_context& ioContext, std::shared_ptr<CDeliveryMetrics> delivery)
        : m_ioContext(ioContext),
          m_strand(boost::asio::make_strand(ioContext)),
          m_acceptor(m_strand),
          m_openCount(std::make_shared<std::atomic<int>>(0)),
          m_delivery(std::move(delivery)) {}

    boost::asio::ip::tcp::acceptor& Acceptor() { return m_acceptor; }

    void StartAccept() {
        // Each accepted socket gets a new strand of its own, so its session's handlers are
        // serialised apart from the acceptor and from other sessions.
        m_acceptor.async_accept(boost::asio::make_strand(m_ioContext),
                                [self = shared_from_this()](const boost::system::error_code& error,
                                                            boost::asio::ip::tcp::socket socket) {
                                    self->HandleAccept(error, std::move(socket));
                                });
    }

    void Close() {
        // The close is posted to the strand because the destructor may run on any thread, and the
        // acceptor is not safe to touch concurrently with its handlers.
        boost::asio::post(m_strand, [self = shared_from_this()] {
            boost::system::error_code ignored;
            self->m_acceptor.close(ignored);
        });
    }

private:
    void HandleAccept(const boost::system::error_code& error, boost::asio::ip::tcp::socket socket) {
        // After Close, the pending accept completes with the acceptor closed. Returning without a
        // new accept ends the loop and drops this handler's reference to the Listener.
        if (!m_acceptor.is_open()) return;
        if (!error) {
            // fetch_add returns the count from before this connection. With kMaxConnections at 16,
            // counts 0 to 15 are admitted; the 17th concurrent connection sees 16, has its
            // increment undone and is closed at once.
            if (m_openCount->fetch_add(1) >= kMaxConnections) {
                m_openCount->fetch_sub(1);
                boost::system::error_code ignored;
                socket.close(ignored);
            } else {
                // The session shares the count and decrements it in its destructor, so a slot
                // frees only when the session's last handler has let go of it.
                std::make_shared<CMetricsHttpSession>(std::move(socket), m_openCount, m_delivery)
                    ->Start();
            }
        }
        // Accept errors (a client gone before accept, descriptors short) are not fatal:
        // the next accept tries again.
        StartAccept();
    }

    boost::asio::io_context& m_ioContext;
    boost::asio::strand<boost::asio::io_context::executor_type> m_strand;
    boost::asio::ip::tcp::acceptor m_acceptor;
    std::shared_ptr<std::atomic<int>> m_openCount;
    std::shared_ptr<CDeliveryMetrics> m_delivery;
};

CMetricsHttpServer::CMetricsHttpServer(boost::asio::io_context& ioContext,
                                       std::shared_ptr<CDeliveryMetrics> delivery)
    : m_listener(std::make_shared<Listener>(ioContext, std::move(delivery))) {}

CMetricsHttpServer::~CMetricsHttpServer() { m_listener->Close(); }

bool CMetricsHttpServer::Open(const std::string& host, uint16_t port, std::string& error) {
    using boost::asio::ip::tcp;
    boost::system::error_code code;
    // Only a literal IPv4 or IPv6 address is accepted; host names are not resolved.
    const auto address = boost::asio::ip::make_address(host, code);
    if (code) {
        error = "not an IP address: " + host;
        return false;
    }
    const tcp::endpoint endpoint(address, port);
    tcp::acceptor& acceptor = m_listener->Acceptor();
    // Turns a failed step into the error text and closes the half-set-up acceptor, so nothing
    // stays bound after a failure. Returns true when the step worked.
    const auto step = [&](const char* what) {
        if (!code) return true;
        error = std::string(what) + ": " + code.message();
        acceptor.close(code);
        return false;
    };
    acceptor.open(endpoint.protocol(), code);
    if (!step("open")) return false;
    // reuse_address lets a restarted process bind the port again while old connections still
    // linger in TIME_WAIT.
    acceptor.set_option(tcp::acceptor::reuse_address(true), code);
    if (!step("set_option")) return false;
    acceptor.bind(endpoint, code);
    if (!step("bind")) return false;
    acceptor.listen(boost::asio::socket_base::max_listen_connections, code);
    if (!step("listen")) return false;
    // With port 0 the system picks a free port; local_endpoint tells which one, for Port().
    m_port = acceptor.local_endpoint(code).port();
    m_listener->StartAccept();
    return true;
}

std::unique_ptr<CMetricsHttpServer> CMetricsHttpServer::OpenFromSettings(
    boost::asio::io_context& ioContext, const CServiceSettings& settings, CLogFile& activityLog,
    std::shared_ptr<CDeliveryMetrics> delivery, std::string& error) {
    error.clear();
    const std::string setting = settings.FileValue(settingname::kMetricsAddress, kDefaultAddress);
    // An empty value means no endpoint: the result is null with error left cleared, which is how
    // the caller tells "off" apart from a failure.
    if (setting.empty()) return nullptr;
    std::string host;
    uint16_t port = 0;
    // The server is created before parsing so that one condition covers both a bad address and a
    // failed Open. On failure the unique_ptr discards the server, and its destructor closes the
    // listener.
    auto server = std::make_unique<CMetricsHttpServer>(ioContext, std::move(delivery));
    if (!ParseListenAddress(setting, host, port, error) || !server->Open(host, port, error)) {
        activityLog.Write(LogSource::kService, LogCode::kStartUp,
                          "Metrics endpoint not opened on %s: %s\r\n", setting.c_str(),
                          error.c_str());
        // The caller's error names the setting and how to turn the endpoint off; the log line
        // above keeps only the bare reason.
        error = "cannot open the metrics endpoint on " + setting + ": " + error + " (see \"" +
                settingname::kMetricsAddress + "\"; empty: no endpoint)";
        return nullptr;
    }
    activityLog.Write(LogSource::kService, LogCode::kInfo, "Metrics endpoint listening on %s.\r\n",
                      setting.c_str());
    return server;
}

}  // namespace SmtpServer
