/*
 * Drives one SMTP client session with Boost.Asio, doing every wait synchronously by running the
 * io_context for at most timeoutSeconds. Open connects, reads the 220 greeting, then runs Hello,
 * StartTls and Login in that order; Deliver opens on demand and sends MAIL, RCPT and DATA,
 * pipelined when EHLO offered it. Bytes pass through m_stream, raw on its TCP socket until
 * m_tlsActive is set and through TLS after, and replies come out of m_reader. Any I/O failure goes
 * through Broken, which drops the session so that the next Deliver starts a new one.
 */
#include "sender/SmtpClientConnection.h"

#include <openssl/ssl.h>

#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <chrono>

namespace asio = boost::asio;
using asio::ip::tcp;

// The TLS context refuses SSL 2 and 3 and TLS 1.0 and 1.1. With verification on, the CA file, or
// the system's default paths when caFile is empty, supplies the trusted certificates.
CSmtpClientConnection::CSmtpClientConnection(SmartHostSettings settings)
    : m_settings(std::move(settings)), m_tlsContext(asio::ssl::context::tls_client) {
    m_tlsContext.set_options(asio::ssl::context::default_workarounds |
                             asio::ssl::context::no_sslv2 | asio::ssl::context::no_sslv3 |
                             asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
    boost::system::error_code ec;
    if (m_settings.verifyCertificate) {
        if (m_settings.caFile.empty())
            m_tlsContext.set_default_verify_paths(ec);
        else
            m_tlsContext.load_verify_file(m_settings.caFile, ec);
        m_tlsContext.set_verify_mode(asio::ssl::verify_peer, ec);
    } else {
        m_tlsContext.set_verify_mode(asio::ssl::verify_none, ec);
    }
}

// Only drops the socket; no QUIT is sent here.
CSmtpClientConnection::~CSmtpClientConnection() { Drop(); }

// Runs one asynchronous operation to its end or until the time-out; a late one is cancelled
// by closing the socket, and the connection is then unusable.
template <class Start>
bool CSmtpClientConnection::RunBounded(Start start) {
    // The handler records the result and ignores any further arguments such as a byte count, so
    // one RunBounded serves connect, write, read and handshake.
    bool done = false;
    boost::system::error_code result;
    start([&](const boost::system::error_code& ec, auto&&...) {
        result = ec;
        done = true;
    });
    // restart is needed because run_for leaves the io_context stopped after an earlier run.
    m_io.restart();
    m_io.run_for(std::chrono::seconds(m_settings.timeoutSeconds));
    // On a time-out the socket is closed so the pending operation completes with an error. Running
    // until the queue drains lets that handler run while done, result and the references it holds
    // are still alive.
    if (!done) {
        boost::system::error_code ignored;
        m_stream->next_layer().close(ignored);
        m_io.restart();
        m_io.run();
        m_lastError = "no answer within " + std::to_string(m_settings.timeoutSeconds) + " s";
        return false;
    }
    if (result) m_lastError = result.message();
    return !result;
}

bool CSmtpClientConnection::Write(const std::string& bytes) {
    // Before STARTTLS the bytes go straight to the TCP socket under the SSL stream; after it, they
    // go through the stream to be encrypted.
    if (m_tlsActive)
        return RunBounded(
            [&](auto handler) { asio::async_write(*m_stream, asio::buffer(bytes), handler); });
    return RunBounded([&](auto handler) {
        asio::async_write(m_stream->next_layer(), asio::buffer(bytes), handler);
    });
}

bool CSmtpClientConnection::ReadReply(smtpclient::Reply& reply) {
    std::array<char, 8192> buffer;
    for (;;) {
        // Replies already buffered are returned first, so three pipelined replies that arrived in
        // one receive are handed out one by one without another read.
        if (auto next = m_reader.Next()) {
            reply = std::move(*next);
            return true;
        }
        if (m_reader.Failed()) {
            m_lastError = "the host's answer is no SMTP reply";
            return false;
        }
        size_t received = 0;
        // store wraps the completion handler so that the byte count, which RunBounded's handler
        // drops, is kept in received.
        auto store = [&](auto handler) {
            return [&received, handler](const boost::system::error_code& ec, size_t n) mutable {
                received = n;
                handler(ec, n);
            };
        };
        bool ok = m_tlsActive ? RunBounded([&](auto handler) {
            m_stream->async_read_some(asio::buffer(buffer), store(handler));
        })
                              : RunBounded([&](auto handler) {
                                    m_stream->next_layer().async_read_some(asio::buffer(buffer),
                                                                           store(handler));
                                });
        if (!ok) return false;
        m_reader.Feed(buffer.data(), received);
    }
}

bool CSmtpClientConnection::Command(const std::string& line, smtpclient::Reply& reply) {
    return Write(line) && ReadReply(reply);
}

DeliveryReport CSmtpClientConnection::Broken(const std::string& what) {
    Drop();
    // Code 0 and TryLater because no reply decided the attempt; m_lastError gives the cause, e.g.
    // "cannot connect to relay:25: no answer within 60 s".
    return DeliveryReport{smtpclient::Outcome::TryLater, 0, what + ": " + m_lastError};
}

DeliveryReport CSmtpClientConnection::Report(const smtpclient::Reply& reply) {
    return DeliveryReport{smtpclient::Judge(reply), reply.code, reply.Summary()};
}

void CSmtpClientConnection::Drop() {
    if (m_stream) {
        boost::system::error_code ignored;
        m_stream->next_layer().close(ignored);
    }
    m_stream.reset();
    // A fresh reader discards any partial reply so that a reopened session starts clean; m_caps
    // stays until the next Hello replaces it.
    m_reader = smtpclient::CReplyReader();
    m_open = false;
    m_tlsActive = false;
}

bool CSmtpClientConnection::Open(DeliveryReport& failure) {
    Drop();
    // A new stream for each session, so no TLS state of an earlier session carries over.
    m_stream = std::make_unique<asio::ssl::stream<tcp::socket>>(m_io, m_tlsContext);
    tcp::resolver resolver(m_io);
    boost::system::error_code ec;
    // Name resolution runs synchronously, outside RunBounded.
    auto endpoints = resolver.resolve(m_settings.host, m_settings.port, ec);
    if (ec) {
        failure = DeliveryReport{smtpclient::Outcome::TryLater, 0,
                                 "cannot resolve " + m_settings.host + ": " + ec.message()};
        Drop();
        return false;
    }
    if (!RunBounded([&](auto handler) {
            asio::async_connect(m_stream->next_layer(), endpoints, handler);
        })) {
        failure = Broken("cannot connect to " + m_settings.host + ":" + m_settings.port);
        return false;
    }
    m_stream->next_layer().set_option(tcp::no_delay(true), ec);
    smtpclient::Reply greeting;
    if (!ReadReply(greeting)) {
        failure = Broken("no greeting");
        return false;
    }
    if (greeting.code != 220) {
        failure = Report(greeting);
        // A host that refuses the session refuses no single message for good.
        failure.outcome = smtpclient::Outcome::TryLater;
        Drop();
        return false;
    }
    // Each step fills failure and drops the session itself when it fails, so nothing is left to
    // undo here; m_open is set only when all three pass.
    if (!Hello(failure) || !StartTls(failure) || !Login(failure)) return false;
    m_open = true;
    return true;
}

bool CSmtpClientConnection::Hello(DeliveryReport& failure) {
    smtpclient::Reply reply;
    // EHLO comes first. Any reply other than 250 falls back to HELO with empty capabilities, which
    // turns off pipelining, STARTTLS, AUTH and 8BITMIME.
    if (!Command("EHLO " + m_settings.heloName + "\r\n", reply)) {
        failure = Broken("EHLO");
        return false;
    }
    if (reply.code == 250) {
        m_caps = smtpclient::ParseEhlo(reply);
        return true;
    }
    m_caps = smtpclient::Capabilities();
    if (!Command("HELO " + m_settings.heloName + "\r\n", reply)) {
        failure = Broken("HELO");
        return false;
    }
    if (reply.code == 250) return true;
    failure = Report(reply);
    failure.outcome = smtpclient::Outcome::TryLater;
    Drop();
    return false;
}

bool CSmtpClientConnection::StartTls(DeliveryReport& failure) {
    using Tls = SmartHostSettings::Tls;
    // Nothing to do when TLS is off, or when it is wanted only if offered and the host offers
    // none; Required without STARTTLS fails below.
    if (m_settings.tls == Tls::Off || (!m_caps.startTls && m_settings.tls == Tls::WhenOffered))
        return true;
    if (!m_caps.startTls) {
        failure = DeliveryReport{smtpclient::Outcome::TryLater, 0, "the host offers no STARTTLS"};
        Drop();
        return false;
    }
    smtpclient::Reply reply;
    if (!Command("STARTTLS\r\n", reply)) {
        failure = Broken("STARTTLS");
        return false;
    }
    // Bytes already buffered after the 220 came in the clear ahead of the handshake, so the
    // session is refused rather than mixing them with the TLS stream.
    if (reply.code != 220 || m_reader.HasPending()) {
        failure = Report(reply);
        failure.outcome = smtpclient::Outcome::TryLater;
        Drop();
        return false;
    }
    SSL* ssl = m_stream->native_handle();
    // The SNI name is always sent; the certificate is checked against the host name only when
    // verification is on.
    SSL_set_tlsext_host_name(ssl, m_settings.host.c_str());
    if (m_settings.verifyCertificate) SSL_set1_host(ssl, m_settings.host.c_str());
    if (!RunBounded([&](auto handler) {
            m_stream->async_handshake(asio::ssl::stream_base::client, handler);
        })) {
        failure = Broken("TLS handshake with " + m_settings.host);
        return false;
    }
    m_tlsActive = true;
    // What the host said before TLS is forgotten; it is asked again.
    return Hello(failure);
}

bool CSmtpClientConnection::Login(DeliveryReport& failure) {
    if (m_settings.user.empty()) return true;
    auto refuse = [&](const std::string& why) {
        failure = DeliveryReport{smtpclient::Outcome::TryLater, 0, why};
        Drop();
        return false;
    };
    if (!m_tlsActive && !m_settings.allowAuthWithoutTls)
        return refuse("the login is not sent without TLS");
    smtpclient::Reply reply;
    if (m_caps.authPlain) {
        if (!Command(smtpclient::AuthPlainCommand(m_settings.user, m_settings.password), reply)) {
            failure = Broken("AUTH");
            return false;
        }
    } else if (m_caps.authLogin) {
        const std::string steps[] = {"AUTH LOGIN\r\n", smtpclient::Base64Line(m_settings.user),
                                     smtpclient::Base64Line(m_settings.password)};
        for (const std::string& step : steps) {
            if (!Command(step, reply)) {
                failure = Broken("AUTH");
                return false;
            }
            // Each step must be answered 334 to go on. Any other reply ends the exchange and is
            // judged below, so a refused user name sends no password.
            if (reply.code != 334) break;
        }
    } else {
        return refuse("the host offers neither AUTH PLAIN nor AUTH LOGIN");
    }
    // 235 is the answer for a login; some hosts say 250.
    if (reply.code >= 200 && reply.code < 300) return true;
    failure = Report(reply);
    failure.outcome = smtpclient::Outcome::TryLater;
    Drop();
    return false;
}

DeliveryReport CSmtpClientConnection::Deliver(const std::string& from, const std::string& to,
                                              const std::string& message) {
    // Checked before opening, so a bad address costs no connection and is failed for good rather
    // than retried.
    if (!smtpclient::IsSafeAddress(from) || !smtpclient::IsSafeAddress(to) || to.empty())
        return DeliveryReport{smtpclient::Outcome::Failed, 0, "the envelope address is not valid"};
    if (!m_open) {
        DeliveryReport failure;
        if (!Open(failure)) return failure;
    }
    const std::string envelope[] = {smtpclient::MailCommand(from, m_caps.eightBitMime),
                                    smtpclient::RcptCommand(to), "DATA\r\n"};
    smtpclient::Reply replies[3];
    // Pipelined: all three commands go in one write, then the three replies are read in order.
    if (m_caps.pipelining) {
        if (!Write(envelope[0] + envelope[1] + envelope[2])) return Broken("MAIL");
        for (smtpclient::Reply& reply : replies)
            if (!ReadReply(reply)) return Broken("MAIL");
    } else {
        for (int i = 0; i < 3; ++i) {
            if (!Command(envelope[i], replies[i])) return Broken("MAIL");
            // Without pipelining the first refusal stops the sequence; the replies of unsent
            // commands keep code 0 and count as not positive.
            if (!replies[i].Positive()) break;
        }
    }
    // The first refused of MAIL and RCPT decides the attempt. RSET clears the transaction so the
    // session can be kept; a malformed reply, a failed RSET or one not answered 250 drops it
    // instead.
    for (int i = 0; i < 2; ++i) {
        if (replies[i].Positive()) continue;
        // The DATA of a pipelined envelope that failed must not open a message.
        if (replies[2].code == 354) return Broken("the host took DATA after a refused envelope");
        DeliveryReport report = Report(replies[i]);
        smtpclient::Reply reset;
        if (replies[i].code == 0 || !Command("RSET\r\n", reset) || reset.code != 250) Drop();
        return report;
    }
    // DATA must be answered 354 before any content goes out; any other answer is reported, with
    // the same RSET or drop.
    if (replies[2].code != 354) {
        DeliveryReport report = Report(replies[2]);
        smtpclient::Reply reset;
        if (replies[2].code == 0 || !Command("RSET\r\n", reset) || reset.code != 250) Drop();
        return report;
    }
    smtpclient::Reply final;
    if (!Command(smtpclient::DataContent(message), final)) return Broken("end of data");
    DeliveryReport report = Report(final);
    // A malformed final reply leaves the session's state unknown, so it is dropped; any other
    // reply keeps it open for the next message.
    if (final.code == 0) Drop();
    return report;
}

void CSmtpClientConnection::Close() {
    // QUIT is sent only on an open session; its reply is read and ignored, and the socket is
    // dropped either way.
    if (m_open) {
        smtpclient::Reply reply;
        Command("QUIT\r\n", reply);
    }
    Drop();
}
