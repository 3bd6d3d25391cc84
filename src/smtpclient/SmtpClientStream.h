#pragma once
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "smtpclient/ReplyReader.h"

// How the host's certificate is checked once a connection turns to TLS.
struct TlsTrust {
    bool verifyCertificate = true;
    std::string caFile;  // empty: the system's trusted certificates
    // Shared by many streams (MakeClientTlsContext(caFile)); null: the stream makes its own.
    std::shared_ptr<boost::asio::ssl::context> context;
};

// A client context of TLS 1.2 and newer with the trusted certificates of caFile (empty: the
// system's). It verifies nothing by itself: each stream sets its own verify mode, so one
// context serves hosts that are verified and hosts that are not.
std::shared_ptr<boost::asio::ssl::context> MakeClientTlsContext(const std::string& caFile);

// What a TLS handshake came to, for the log.
struct TlsSessionInfo {
    std::string protocol;  // "TLSv1.3"
    std::string cipher;
    std::string subject;  // the certificate's subject, one line
    // Whether the certificate chain is trusted and names the host, checked or not.
    bool trusted = false;
    std::string trustError;  // why not
};

// One TCP connection to an SMTP host that can turn to TLS (STARTTLS): bytes out, whole
// replies in. Every wait is bounded by the time-out; a wait that runs out closes the socket.
// A stream whose operation failed is of no further use until it connects again.
class CSmtpClientStream {
public:
    enum class ConnectResult { Connected, NotResolved, NotConnected };

    CSmtpClientStream(int timeoutSeconds, const TlsTrust& trust,
                      const smtpclient::ReplyLimits& limits = {});
    ~CSmtpClientStream();
    CSmtpClientStream(const CSmtpClientStream&) = delete;
    CSmtpClientStream& operator=(const CSmtpClientStream&) = delete;

    // Closes what was open, resolves the host (without a time-out) and connects.
    ConnectResult Connect(const std::string& host, const std::string& port);
    bool IsConnected() const { return m_stream != nullptr; }
    bool Write(std::string_view bytes);
    bool ReadReply(smtpclient::Reply& reply);
    // One line written, its reply read.
    bool Command(std::string_view line, smtpclient::Reply& reply);
    // The TLS handshake, once the host has answered STARTTLS with 220. The host name goes out
    // as the server name; with verification the certificate must be trusted and name it.
    // Without, the handshake succeeds whatever the certificate, and TlsDetails says whether
    // it would have been trusted.
    bool StartTls(const std::string& host);
    bool TlsActive() const { return m_tlsActive; }
    // The protocol, cipher and certificate of the TLS session; empty when none is active.
    TlsSessionInfo TlsDetails() const;
    // Bytes received that belong to no whole reply yet (none may precede a TLS handshake).
    bool HasPendingReplyBytes() const { return m_reader.HasPending(); }
    // True when the last read failed because the host's bytes were no SMTP reply.
    bool AnswerMalformed() const { return m_reader.Failed(); }
    void Close();
    // What went wrong last; kept across Close.
    const std::string& LastError() const { return m_lastError; }

private:
    template <class Start>
    bool RunBounded(Start start);
    bool ReadSome(char* data, size_t size, size_t& received);

    int m_timeoutSeconds;
    smtpclient::ReplyLimits m_limits;
    boost::asio::io_context m_io;
    std::shared_ptr<boost::asio::ssl::context> m_tlsContext;
    bool m_verifyCertificate;
    std::unique_ptr<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>> m_stream;
    smtpclient::CReplyReader m_reader;
    bool m_tlsActive = false;
    std::string m_lastError;
};
