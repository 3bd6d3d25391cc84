/*
 * Carries an SMTP session's bytes over Boost.Asio, optionally inside OpenSSL TLS, on a private
 * io_context that is driven synchronously. Each connect, write, read and handshake starts an
 * asynchronous operation, and RunBounded runs the context until that operation finishes or the
 * time-out passes. A CReplyReader kept across reads assembles the replies, so pipelined replies
 * already received are handed out without another read. Close resets the socket, the reader and
 * the TLS flag together, and Connect calls it to start clean.
 */
#include "smtpclient/SmtpClientStream.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <chrono>

namespace asio = boost::asio;
using asio::ip::tcp;

std::shared_ptr<asio::ssl::context> MakeClientTlsContext(const std::string& caFile) {
    // Protocol versions below TLS 1.2 are switched off; the verify mode is left to each stream.
    auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    context->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                         asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                         asio::ssl::context::no_tlsv1_1);
    boost::system::error_code ec;
    // The trusted certificates are loaded even when the handshake does not insist on them,
    // so that the log can say whether the host's certificate would have been trusted.
    if (caFile.empty())
        context->set_default_verify_paths(ec);
    else
        context->load_verify_file(caFile, ec);
    return context;
}

// A shared context from the trust is used as it is; otherwise this stream makes its own from
// caFile.
CSmtpClientStream::CSmtpClientStream(int timeoutSeconds, const TlsTrust& trust,
                                     const smtpclient::ReplyLimits& limits)
    : m_timeoutSeconds(timeoutSeconds),
      m_limits(limits),
      m_tlsContext(trust.context ? trust.context : MakeClientTlsContext(trust.caFile)),
      m_verifyCertificate(trust.verifyCertificate),
      m_reader(limits) {}

CSmtpClientStream::~CSmtpClientStream() { Close(); }

// Runs one asynchronous operation to its end or until the time-out; a late one is cancelled
// by closing the socket, and the stream is then unusable.
template <class Start>
bool CSmtpClientStream::RunBounded(Start start) {
    bool done = false;
    boost::system::error_code result;
    // The handler captures done and result by reference and ignores any further arguments, such as
    // a byte count.
    start([&](const boost::system::error_code& ec, auto&&...) {
        result = ec;
        done = true;
    });
    // After an earlier run has returned, the context counts as stopped until restart, and run_for
    // would otherwise return at once.
    m_io.restart();
    m_io.run_for(std::chrono::seconds(m_timeoutSeconds));
    if (!done) {
        boost::system::error_code ignored;
        // Closing the socket cancels the pending operation. run() then lets its handler finish
        // with an error before the locals it refers to go out of scope.
        m_stream->next_layer().close(ignored);
        m_io.restart();
        m_io.run();
        m_lastError = "no answer within " + std::to_string(m_timeoutSeconds) + " s";
        return false;
    }
    if (result) m_lastError = result.message();
    return !result;
}

CSmtpClientStream::ConnectResult CSmtpClientStream::Connect(const std::string& host,
                                                            const std::string& port) {
    Close();
    m_stream = std::make_unique<asio::ssl::stream<tcp::socket>>(m_io, *m_tlsContext);
    boost::system::error_code verifyError;
    m_stream->set_verify_mode(m_verifyCertificate ? asio::ssl::verify_peer : asio::ssl::verify_none,
                              verifyError);
    tcp::resolver resolver(m_io);
    boost::system::error_code ec;
    auto endpoints = resolver.resolve(host, port, ec);
    if (ec) {
        m_lastError = ec.message();
        Close();
        return ConnectResult::NotResolved;
    }
    if (!RunBounded(
            [&](auto handler) { asio::async_connect(m_stream->next_layer(), endpoints, handler); }))
        return ConnectResult::NotConnected;
    // Command lines are small writes, so Nagle's delay is turned off; a failure to set the option
    // is not treated as an error.
    m_stream->next_layer().set_option(tcp::no_delay(true), ec);
    return ConnectResult::Connected;
}

bool CSmtpClientStream::Write(std::string_view bytes) {
    if (!m_stream) {
        m_lastError = "not connected";
        return false;
    }
    // After STARTTLS, bytes go through the SSL stream; before it, they go straight to the TCP
    // socket.
    if (m_tlsActive)
        return RunBounded(
            [&](auto handler) { asio::async_write(*m_stream, asio::buffer(bytes), handler); });
    return RunBounded([&](auto handler) {
        asio::async_write(m_stream->next_layer(), asio::buffer(bytes), handler);
    });
}

bool CSmtpClientStream::ReadSome(char* data, size_t size, size_t& received) {
    // RunBounded's handler keeps only the error, so this wrapper records the byte count in
    // received before passing the call on.
    auto store = [&received](auto handler) {
        return [&received, handler](const boost::system::error_code& ec, size_t n) mutable {
            received = n;
            handler(ec, n);
        };
    };
    if (m_tlsActive)
        return RunBounded([&](auto handler) {
            m_stream->async_read_some(asio::buffer(data, size), store(handler));
        });
    return RunBounded([&](auto handler) {
        m_stream->next_layer().async_read_some(asio::buffer(data, size), store(handler));
    });
}

bool CSmtpClientStream::ReadReply(smtpclient::Reply& reply) {
    std::array<char, 8192> buffer;
    for (;;) {
        // The reader is asked first, so a reply already buffered, such as the second of three
        // pipelined replies, comes without another read.
        if (auto next = m_reader.Next()) {
            reply = std::move(*next);
            return true;
        }
        if (m_reader.Failed()) {
            m_lastError = "the host's answer is no SMTP reply";
            return false;
        }
        if (!m_stream) {
            m_lastError = "not connected";
            return false;
        }
        size_t received = 0;
        if (!ReadSome(buffer.data(), buffer.size(), received)) return false;
        m_reader.Feed(buffer.data(), received);
    }
}

bool CSmtpClientStream::Command(std::string_view line, smtpclient::Reply& reply) {
    return Write(line) && ReadReply(reply);
}

bool CSmtpClientStream::StartTls(const std::string& host) {
    if (!m_stream) {
        m_lastError = "not connected";
        return false;
    }
    SSL* ssl = m_stream->native_handle();
    boost::system::error_code notAnAddress;
    asio::ip::make_address(host, notAnAddress);
    // A server name is a host name; an address is never sent as one.
    if (notAnAddress) SSL_set_tlsext_host_name(ssl, host.c_str());
    // Checked in any case; without verification a mismatch only shows in TlsDetails.
    SSL_set1_host(ssl, host.c_str());
    if (!RunBounded([&](auto handler) {
            m_stream->async_handshake(asio::ssl::stream_base::client, handler);
        }))
        return false;
    // The flag is set only after a successful handshake, so a failed one leaves Write and ReadSome
    // on the plain socket.
    m_tlsActive = true;
    return true;
}

TlsSessionInfo CSmtpClientStream::TlsDetails() const {
    TlsSessionInfo info;
    if (!m_tlsActive || !m_stream) return info;
    // native_handle is not const, hence the cast; the session is only read.
    SSL* ssl = const_cast<asio::ssl::stream<tcp::socket>&>(*m_stream).native_handle();
    info.protocol = SSL_get_version(ssl);
    if (const char* cipher = SSL_get_cipher_name(ssl)) info.cipher = cipher;
    // The get1 call takes a reference, which X509_free releases.
    if (X509* certificate = SSL_get1_peer_certificate(ssl)) {
        char line[256];
        if (X509_NAME_oneline(X509_get_subject_name(certificate), line, sizeof line))
            info.subject = line;
        X509_free(certificate);
    } else {
        info.trustError = "no certificate";
        return info;
    }
    // The verify result is read even under verify_none, which is how trust can be reported for a
    // handshake that did not insist on it.
    const long result = SSL_get_verify_result(ssl);
    info.trusted = result == X509_V_OK;
    if (!info.trusted) info.trustError = X509_verify_cert_error_string(result);
    return info;
}

void CSmtpClientStream::Close() {
    if (m_stream) {
        boost::system::error_code ignored;
        m_stream->next_layer().close(ignored);
    }
    m_stream.reset();
    // A fresh reader discards leftover bytes and any failed state, so neither spills into the next
    // connection; m_lastError is kept.
    m_reader = smtpclient::CReplyReader(m_limits);
    m_tlsActive = false;
}
