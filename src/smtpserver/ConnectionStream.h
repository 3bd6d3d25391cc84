#pragma once
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <optional>
#include <utility>

namespace SmtpServer {

// The byte stream of one connection: plain TCP until UpgradeToTls, then TLS over the same
// socket, so that a session can turn to TLS in the middle of its conversation. Reads and
// writes go through whichever is current; the connection above does not tell them apart.
// Not thread-safe: its owner makes every call, and runs every handler, on one strand, and
// has at most one read and one write pending (none while the handshake runs).
class CConnectionStream {
public:
    explicit CConnectionStream(boost::asio::io_context& ioContext);
    ~CConnectionStream();
    CConnectionStream(const CConnectionStream&) = delete;
    CConnectionStream& operator=(const CConnectionStream&) = delete;

    // The TCP socket, for the acceptor to connect and for the peer's address.
    boost::asio::ip::tcp::socket& Socket() { return m_socket; }
    bool IsOpen() const { return m_socket.is_open(); }
    bool IsTls() const { return m_tls.has_value(); }
    // The OpenSSL object of the TLS stream, to read what its handshake agreed on; null before.
    SSL* NativeTls() { return m_tls ? m_tls->native_handle() : nullptr; }

    // handler(error, bytes), as for a socket's async_read_some.
    template <class Handler>
    void AsyncReadSome(boost::asio::mutable_buffer buffer, Handler&& handler) {
        if (m_tls)
            m_tls->async_read_some(buffer, std::forward<Handler>(handler));
        else
            m_socket.async_read_some(buffer, std::forward<Handler>(handler));
    }

    // Writes the whole buffer; handler(error, bytes).
    template <class Handler>
    void AsyncWrite(boost::asio::const_buffer buffer, Handler&& handler) {
        if (m_tls)
            boost::asio::async_write(*m_tls, buffer, std::forward<Handler>(handler));
        else
            boost::asio::async_write(m_socket, buffer, std::forward<Handler>(handler));
    }

    // Performs the server's side of the TLS handshake with the certificate of context and
    // calls completion(error) when it has ended; from here on every read and write is TLS.
    // Nothing read in the clear before carries over. Once per connection; on an error the
    // caller closes.
    template <class Handler>
    void UpgradeToTls(boost::asio::ssl::context& context, Handler&& completion) {
        m_tls.emplace(m_socket, context);
        m_tls->async_handshake(boost::asio::ssl::stream_base::server,
                               std::forward<Handler>(completion));
    }

    // Shuts the socket down both ways and closes it; what is pending ends with an error.
    void Close();

private:
    boost::asio::ip::tcp::socket m_socket;
    // Over m_socket, which it refers to: declared after it, so destroyed first.
    std::optional<boost::asio::ssl::stream<boost::asio::ip::tcp::socket&>> m_tls;
};

}  // namespace SmtpServer
