#pragma once
#include <array>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <memory>
#include <optional>

class CDeliveryMetrics;

namespace SmtpServer {

// One HTTP connection of the metrics endpoint: reads requests one after the other (keep
// alive), answers each from CMetricsPages, and closes on error, on a time-out or when the
// client asks. Requests are small: headers and body beyond fixed limits end the connection.
class CMetricsHttpSession : public std::enable_shared_from_this<CMetricsHttpSession> {
public:
    static constexpr std::chrono::seconds kIdleTimeout{30};
    static constexpr std::uint32_t kHeaderLimit = 8192;
    static constexpr std::uint64_t kBodyLimit = 4096;
    // What a closing connection still reads and drops from its client, and for how long.
    static constexpr std::size_t kDrainLimit = 1024 * 1024;
    static constexpr std::chrono::seconds kDrainTimeout{5};

    // openCount is the endpoint's count of open connections; this one counts until it ends.
    // delivery: the delivery figures the page adds; may be null.
    CMetricsHttpSession(boost::asio::ip::tcp::socket socket,
                        std::shared_ptr<std::atomic<int>> openCount,
                        std::shared_ptr<CDeliveryMetrics> delivery = nullptr);
    ~CMetricsHttpSession();
    CMetricsHttpSession(const CMetricsHttpSession&) = delete;
    CMetricsHttpSession& operator=(const CMetricsHttpSession&) = delete;

    void Start();

private:
    using Request = boost::beast::http::request<boost::beast::http::string_body>;
    using Response = boost::beast::http::response<boost::beast::http::string_body>;

    void ReadRequest();
    void HandleRead(const boost::beast::error_code& error);
    void Answer(const Request& request);
    void AnswerBadRequest();
    void WriteResponse();
    void HandleWrite(const boost::beast::error_code& error);
    void DrainThenClose();
    void DrainSome();
    void Close();

    boost::beast::tcp_stream m_stream;
    boost::beast::flat_buffer m_buffer{kHeaderLimit + kBodyLimit};
    std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> m_parser;
    Response m_response;
    std::array<char, 4096> m_drain;
    std::size_t m_drained = 0;
    std::shared_ptr<std::atomic<int>> m_openCount;
    std::shared_ptr<CDeliveryMetrics> m_delivery;
};

}  // namespace SmtpServer
