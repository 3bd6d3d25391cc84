// A connection's stream turns to TLS in place: a plain exchange first, then the TLS
// handshake on the same socket with a certificate made here, then a line each way through
// TLS. The client checks the certificate against that one.
#include "smtpserver/ConnectionStream.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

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

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

// A key and a self-signed certificate for "localhost", valid for a day.
struct SelfSigned {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, &EVP_PKEY_free};
    std::unique_ptr<X509, decltype(&X509_free)> certificate{nullptr, &X509_free};

    std::string CertificatePem() const {
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
        PEM_write_bio_X509(bio.get(), certificate.get());
        char* data = nullptr;
        const long length = BIO_get_mem_data(bio.get(), &data);
        return std::string(data, static_cast<std::size_t>(length));
    }
};

SelfSigned MakeSelfSigned() {
    SelfSigned made;
    made.key.reset(EVP_EC_gen("P-256"));
    made.certificate.reset(X509_new());
    X509* certificate = made.certificate.get();
    if (!made.key || !certificate) return made;
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
    X509_gmtime_adj(X509_getm_notBefore(certificate), -60);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 24 * 3600);
    X509_set_pubkey(certificate, made.key.get());
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(certificate, name);
    if (X509_sign(certificate, made.key.get(), EVP_sha256()) == 0) made.certificate.reset();
    return made;
}

// The server's side, on its own I/O thread: greets in the clear, reads the client's
// request for TLS and answers it in the clear, turns the stream to TLS, then echoes the
// first line it reads through TLS. A watchdog ends it when the client stalls.
class ServerSide {
public:
    ServerSide(asio::io_context& io, asio::ssl::context& tls)
        : m_tls(tls),
          m_stream(io),
          m_acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
          m_watchdog(io) {}

    uint16_t Port() const { return m_acceptor.local_endpoint().port(); }

    void Start() {
        m_watchdog.expires_after(std::chrono::seconds(20));
        m_watchdog.async_wait([this](const error_code& error) {
            if (!error) End("timed out");
        });
        m_acceptor.async_accept(m_stream.Socket(), [this](const error_code& error) {
            if (Failed(error, "accept")) return;
            Write("220 plain\r\n", [this] { ReadLine([this] { AnswerInTheClear(); }); });
        });
    }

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
                    Write("250 " + lines.back() + " over TLS\r\n", [this] { End(""); });
                });
            });
        });
    }

    void Write(std::string text, std::function<void()> next) {
        m_out = std::move(text);
        m_stream.AsyncWrite(asio::buffer(m_out),
                            [this, next](const error_code& error, std::size_t) {
                                if (!Failed(error, "write")) next();
                            });
    }

    void ReadLine(std::function<void()> next) {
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

std::string ReadLine(auto& stream, std::string& buffer) {
    const std::size_t length = asio::read_until(stream, asio::dynamic_buffer(buffer), "\r\n");
    std::string line = buffer.substr(0, length);
    buffer.erase(0, length);
    return line;
}

TEST(ConnectionStreamTest, TurnsToTlsInPlaceOnTheSameSocket) {
    const SelfSigned made = MakeSelfSigned();
    ASSERT_TRUE(made.key && made.certificate);
    asio::ssl::context serverTls(asio::ssl::context::tls_server);
    ASSERT_EQ(SSL_CTX_use_certificate(serverTls.native_handle(), made.certificate.get()), 1);
    ASSERT_EQ(SSL_CTX_use_PrivateKey(serverTls.native_handle(), made.key.get()), 1);

    asio::io_context serverIo;
    ServerSide server(serverIo, serverTls);
    server.Start();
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
        asio::ssl::stream<tcp::socket&> tls(socket, clientTls);
        tls.set_verify_callback(asio::ssl::host_name_verification("localhost"));
        tls.handshake(asio::ssl::stream_base::client);
        cipher = SSL_get_cipher_name(tls.native_handle());
        asio::write(tls, asio::buffer(std::string("PING\r\n")));
        std::string secure;
        answer = ReadLine(tls, secure);
    } catch (const std::exception& e) {
        ADD_FAILURE() << "client: " << e.what();
    }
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
