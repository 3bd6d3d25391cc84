#pragma once
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <memory>
#include <string>

class CDeliveryMetrics;
class CLogFile;
class CServiceSettings;

namespace SmtpServer {

// The metrics endpoint's listener: plain HTTP on its own address, served by the I/O
// threads of the SMTP server (each connection is a CMetricsHttpSession).
class CMetricsHttpServer {
public:
    static constexpr const char* kDefaultAddress = "127.0.0.1:9467";
    // Monitoring needs a connection or two; more than this at once are closed at accept.
    static constexpr int kMaxConnections = 16;

    // delivery: the delivery figures /metrics adds; may be null.
    explicit CMetricsHttpServer(boost::asio::io_context& ioContext,
                                std::shared_ptr<CDeliveryMetrics> delivery = nullptr);
    // Closes the listener; connections still open end with the I/O context.
    ~CMetricsHttpServer();
    CMetricsHttpServer(const CMetricsHttpServer&) = delete;
    CMetricsHttpServer& operator=(const CMetricsHttpServer&) = delete;

    // Listens on host and port (0: a free port) and starts accepting; false with a reason.
    bool Open(const std::string& host, uint16_t port, std::string& error);
    // The port listened on, after a successful Open.
    uint16_t Port() const { return m_port; }

    // The endpoint the settings file's "Metrics Address" names (on by default, off when the
    // value is empty), opened on ioContext with the delivery figures (may be null); null
    // when off, or null with error set when it cannot listen (the activity log tells too).
    static std::unique_ptr<CMetricsHttpServer> OpenFromSettings(
        boost::asio::io_context& ioContext, const CServiceSettings& settings, CLogFile& activityLog,
        std::shared_ptr<CDeliveryMetrics> delivery, std::string& error);

private:
    class Listener;
    std::shared_ptr<Listener> m_listener;
    uint16_t m_port = 0;
};

}  // namespace SmtpServer
