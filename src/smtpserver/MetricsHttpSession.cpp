/*
 * Serves one metrics HTTP connection as a chain of asynchronous steps: read a request, answer it,
 * write the answer, then read the next one or wind down. Each handler keeps the session alive
 * through shared_from_this. Every read and write first arms a time-out on the beast stream, so an
 * idle or stalled client ends the connection. A connection closes at once on errors. When the
 * answer said the connection would not be kept alive, it instead half-closes and drains within
 * bounds. The destructor gives back the connection's place in the endpoint's shared open count.
 */
#include "smtpserver/MetricsHttpSession.h"

#include "metrics/MetricsPages.h"
#include "metrics/ServiceMetrics.h"
#include "platform/ProcessMemory.h"

namespace SmtpServer {

namespace http = boost::beast::http;

namespace {
// Rewraps the pointer and length as a std::string_view for CMetricsPages; no characters are
// copied.
std::string_view ToStd(boost::beast::string_view text) { return {text.data(), text.size()}; }
}  // namespace

CMetricsHttpSession::CMetricsHttpSession(boost::asio::ip::tcp::socket socket,
                                         std::shared_ptr<std::atomic<int>> openCount,
                                         std::shared_ptr<CDeliveryMetrics> delivery)
    : m_stream(std::move(socket)),
      m_openCount(std::move(openCount)),
      m_delivery(std::move(delivery)) {}

CMetricsHttpSession::~CMetricsHttpSession() { m_openCount->fetch_sub(1); }

void CMetricsHttpSession::Start() { ReadRequest(); }

void CMetricsHttpSession::ReadRequest() {
    // A new parser for each request, because a beast parser handles only one message; its limits
    // are set again on each new one.
    m_parser.emplace();
    m_parser->header_limit(kHeaderLimit);
    m_parser->body_limit(kBodyLimit);
    // Restarts the idle time-out: a client that does not complete a request within kIdleTimeout
    // ends with a timeout error.
    m_stream.expires_after(kIdleTimeout);
    http::async_read(m_stream, m_buffer, *m_parser,
                     [self = shared_from_this()](const boost::beast::error_code& error,
                                                 std::size_t) { self->HandleRead(error); });
}

void CMetricsHttpSession::HandleRead(const boost::beast::error_code& error) {
    // These are ordinary ends of a connection (client closed, time-out, or the stream closed under
    // the read), and they get no answer.
    if (error == http::error::end_of_stream || error == boost::beast::error::timeout ||
        error == boost::asio::error::operation_aborted ||
        error == boost::asio::error::connection_reset || error == boost::asio::error::eof) {
        Close();
        return;
    }
    if (error) {
        // A request that is not HTTP, or too big: one clear answer, then the connection ends.
        AnswerBadRequest();
        return;
    }
    Answer(m_parser->get());
}

void CMetricsHttpSession::Answer(const Request& request) {
    const MetricsAnswer answer = CMetricsPages::Answer(
        ToStd(request.method_string()), ToStd(request.target()), CServiceMetrics::Instance(),
        &platform::ResidentSetBytes, m_delivery.get());
    // The page's status number is cast straight to beast's status. The reply uses the request's
    // HTTP version, so a 1.0 client gets a 1.0 answer.
    m_response = Response(static_cast<http::status>(answer.status), request.version());
    m_response.set(http::field::content_type, answer.contentType);
    if (!answer.allow.empty()) m_response.set(http::field::allow, answer.allow);
    // Follows the client: HTTP/1.1 stays open unless it sent Connection: close, and HTTP/1.0 stays
    // open only if it asked to keep alive.
    m_response.keep_alive(request.keep_alive());
    m_response.body() = answer.body;
    // Sets Content-Length from the body, which a kept-alive client needs to find where the answer
    // ends.
    m_response.prepare_payload();
    WriteResponse();
}

void CMetricsHttpSession::AnswerBadRequest() {
    // 11 is HTTP/1.1 in beast's numbering; the request could not be parsed, so its own version is
    // unknown.
    m_response = Response(http::status::bad_request, 11);
    m_response.set(http::field::content_type, "text/plain; charset=utf-8");
    m_response.keep_alive(false);
    m_response.body() = "bad request\n";
    m_response.prepare_payload();
    WriteResponse();
}

void CMetricsHttpSession::WriteResponse() {
    m_stream.expires_after(kIdleTimeout);
    http::async_write(m_stream, m_response,
                      [self = shared_from_this()](const boost::beast::error_code& error,
                                                  std::size_t) { self->HandleWrite(error); });
}

void CMetricsHttpSession::HandleWrite(const boost::beast::error_code& error) {
    if (error) {
        Close();
        return;
    }
    // After a final answer the connection drains instead of reading another request.
    if (!m_response.keep_alive()) {
        DrainThenClose();
        return;
    }
    ReadRequest();
}

// Closing with unread input would reset the connection, and the client could lose the
// answer it has not read yet: the sending side is shut first and what the client still
// sends is read and dropped, up to a bound, until it closes too.
void CMetricsHttpSession::DrainThenClose() {
    boost::beast::error_code ignored;
    m_stream.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
    m_drained = 0;
    DrainSome();
}

void CMetricsHttpSession::DrainSome() {
    m_stream.expires_after(kDrainTimeout);
    m_stream.async_read_some(
        boost::asio::buffer(m_drain),
        [self = shared_from_this()](const boost::beast::error_code& error, std::size_t bytes) {
            // Bytes are counted before the error check. A count above kDrainLimit (1 MiB) ends the
            // drain even while the client keeps sending. The client's close arrives as an eof
            // error, and silence past kDrainTimeout arrives as a time-out.
            self->m_drained += bytes;
            if (error || self->m_drained > kDrainLimit) {
                self->Close();
                return;
            }
            self->DrainSome();
        });
}

void CMetricsHttpSession::Close() {
    boost::beast::error_code ignored;
    m_stream.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    // Closing the beast stream also cancels its timer and any pending operation, whose handler
    // then releases its reference to the session.
    m_stream.close();
}

}  // namespace SmtpServer
