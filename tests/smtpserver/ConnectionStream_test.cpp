// A connection's stream turns to TLS in place: a plain exchange first, then the TLS
// handshake on the same socket with a certificate made here, then a line each way through
// TLS. The client checks the certificate against that one.
#include "smtpserver/ConnectionStream.h"

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/SelfSigned.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using testsupport::MakeSelfSigned;

// The server's side, on its own I/O thread: greets in the clear, reads the client's
// request for TLS and answers it in the clear, turns the stream to TLS, then echoes the
// first line it reads through TLS. A watchdog ends it when the client stalls.
class ServerSide {
public:
    // The acceptor listens on a loopback port chosen by the system from construction on, so Port
    // is valid and a connect made before Start queues the accept waits in the backlog.
    ServerSide(asio::io_context& io, asio::ssl::context& tls)
        : m_tls(tls),
          m_stream(io),
          m_acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
          m_watchdog(io) {}

    uint16_t Port() const { return m_acceptor.local_endpoint().port(); }

    // Each step runs as a callback on the io_context. The chain of greeting, read, reply,
    // handshake, read and echo ends in End, which also cancels the watchdog, so run() returns once
    // no work is left.
    void Start() {
        m_watchdog.expires_after(std::chrono::seconds(20));
        // A cancelled wait comes back with an error, so only a real expiry ends the exchange as a
        // failure.
        m_watchdog.async_wait([this](const error_code& error) {
            if (!error) End("timed out");
        });
        m_acceptor.async_accept(m_stream.Socket(), [this](const error_code& error) {
            if (Failed(error, "accept")) return;
            Write("220 plain\r\n", [this] { ReadLine([this] { AnswerInTheClear(); }); });
        });
    }

    // Lines are stored without their CRLF; the test thread reads these fields only after joining
    // the server thread.
    std::vector<std::string> lines;  // what the client sent, line by line
    bool tlsAfterUpgrade = false;
    std::string failure;

private:
    void AnswerInTheClear() {
        Write("220 go ahead\r\n", [this] {
            m_stream.UpgradeToTls(m_tls, [this](const error_code& error) {
                if (Failed(error, "handshake")) return;
                tlsAfterUpgrade = m_stream.IsTls();
                ReadLine([this] {
                    // lines.back() is the line read through TLS. Ending with an empty reason
                    // leaves failure empty, which the test takes as success.
                    Write("250 " + lines.back() + " over TLS\r\n", [this] { End(""); });
                });
            });
        });
    }

    void Write(std::string text, std::function<void()> next) {
        // The text is kept in a member because the asynchronous write only refers to the buffer,
        // which must outlive the call; only one write is in flight at a time.
        m_out = std::move(text);
        m_stream.AsyncWrite(asio::buffer(m_out),
                            [this, next](const error_code& error, std::size_t) {
                                if (!Failed(error, "write")) next();
                            });
    }

    void ReadLine(std::function<void()> next) {
        // A complete line already buffered is taken without reading, so bytes that arrived with an
        // earlier chunk are not lost. Otherwise one chunk is appended and the search repeats.
        const std::size_t end = m_in.find("\r\n");
        if (end != std::string::npos) {
            lines.push_back(m_in.substr(0, end));
            m_in.erase(0, end + 2);
            next();
            return;
        }
        m_stream.AsyncReadSome(asio::buffer(m_chunk),
                               [this, next](const error_code& error, std::size_t bytes) {
                                   if (Failed(error, "read")) return;
                                   m_in.append(m_chunk.data(), bytes);
                                   ReadLine(next);
                               });
    }

    bool Failed(const error_code& error, const char* what) {
        if (!error) return false;
        End(std::string(what) + ": " + error.message());
        return true;
    }

    void End(const std::string& why) {
        // Only the first reason is kept, so a callback that fails after the close cannot replace
        // it.
        if (failure.empty()) failure = why;
        m_stream.Close();
        error_code ignored;
        m_acceptor.close(ignored);
        m_watchdog.cancel();
    }

    asio::ssl::context& m_tls;
    SmtpServer::CConnectionStream m_stream;
    tcp::acceptor m_acceptor;
    asio::steady_timer m_watchdog;
    std::string m_out;
    std::string m_in;
    std::array<char, 512> m_chunk{};
};

// Blocking line read for the client. read_until may read past the CRLF, so the rest stays in
// buffer for the next call, and the returned line keeps its CRLF.
std::string ReadLine(auto& stream, std::string& buffer) {
    const std::size_t length = asio::read_until(stream, asio::dynamic_buffer(buffer), "\r\n");
    std::string line = buffer.substr(0, length);
    buffer.erase(0, length);
    return line;
}

TEST(ConnectionStreamTest, TurnsToTlsInPlaceOnTheSameSocket) {
    const testsupport::SelfSigned made = MakeSelfSigned();
    ASSERT_TRUE(made.key && made.certificate);
    asio::ssl::context serverTls(asio::ssl::context::tls_server);
    ASSERT_EQ(SSL_CTX_use_certificate(serverTls.native_handle(), made.certificate.get()), 1);
    ASSERT_EQ(SSL_CTX_use_PrivateKey(serverTls.native_handle(), made.key.get()), 1);

    asio::io_context serverIo;
    ServerSide server(serverIo, serverTls);
    server.Start();
    // The server needs its own thread because the client below makes blocking calls on this one.
    std::thread serverThread([&serverIo] { serverIo.run(); });

    std::string greeting, goAhead, answer, cipher;
    try {
        asio::io_context clientIo;
        tcp::socket socket(clientIo);
        socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.Port()));
        std::string buffer;
        greeting = ReadLine(socket, buffer);
        asio::write(socket, asio::buffer(std::string("TLS please\r\n")));
        goAhead = ReadLine(socket, buffer);

        asio::ssl::context clientTls(asio::ssl::context::tls_client);
        const std::string pem = made.CertificatePem();
        clientTls.add_certificate_authority(asio::buffer(pem));
        clientTls.set_verify_mode(asio::ssl::verify_peer);
        // The TLS stream wraps the socket by reference, so the handshake runs on the same
        // connection that carried the plain exchange.
        asio::ssl::stream<tcp::socket&> tls(socket, clientTls);
        // The handshake succeeds only if the certificate verifies against the one added as
        // authority and names localhost.
        tls.set_verify_callback(asio::ssl::host_name_verification("localhost"));
        tls.handshake(asio::ssl::stream_base::client);
        cipher = SSL_get_cipher_name(tls.native_handle());
        asio::write(tls, asio::buffer(std::string("PING\r\n")));
        std::string secure;
        answer = ReadLine(tls, secure);
    } catch (const std::exception& e) {
        ADD_FAILURE() << "client: " << e.what();
    }
    // The server thread ends after End, or after the watchdog fires if the client gave up early.
    serverThread.join();

    EXPECT_EQ(server.failure, "");
    EXPECT_EQ(greeting, "220 plain\r\n");
    EXPECT_EQ(goAhead, "220 go ahead\r\n");
    EXPECT_FALSE(cipher.empty());
    EXPECT_TRUE(server.tlsAfterUpgrade);
    EXPECT_EQ(server.lines, (std::vector<std::string>{"TLS please", "PING"}));
    EXPECT_EQ(answer, "250 PING over TLS\r\n");
}

}  // namespace
