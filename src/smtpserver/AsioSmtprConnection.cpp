#include "smtpserver/AsioSmtprConnection.h"

#include <boost/bind/bind.hpp>
#include <cstring>

#include "config/AppConfig.h"
#include "platform/ProcessMemory.h"
#include "smtp/protocol/SmtprCmdTable.h"
#include "smtp/protocol/SmtprRequest.h"
#include "smtp/protocol/SmtprSession.h"
#include "smtp/protocol/SmtprState.h"
#include "smtpserver/RelayLoad.h"
#include "smtpserver/TlsContainer.h"

namespace SmtpServer {

namespace {
constexpr std::size_t kReadBufferSize = 16384;
constexpr std::size_t kKeptUnitCapacity = 1024 * 1024;
constexpr char kBodyEnd[] = "\r\n.\r\n";

bool EndsWith(const std::vector<char>& buffer, const char* tail, std::size_t tailLength) {
    return buffer.size() >= tailLength &&
           std::memcmp(buffer.data() + buffer.size() - tailLength, tail, tailLength) == 0;
}

bool IsQuietDisconnect(const boost::system::error_code& error) {
    return error == boost::asio::error::eof || error == boost::asio::error::connection_reset;
}
}  // namespace

CAsioSmtprConnection::CAsioSmtprConnection(boost::asio::io_service& ioService,
                                           const ConnectionLimits& limits)
    : m_limits(limits),
      m_strand(ioService),
      m_socket(ioService),
      m_readBuffer(kReadBufferSize),
      m_deadline(ioService, boost::posix_time::pos_infin),
      m_busyTimer(ioService) {}

CAsioSmtprConnection::~CAsioSmtprConnection() { CloseSocket(); }

void CAsioSmtprConnection::SetSession(std::unique_ptr<CSmtprSession> session) {
    m_session = std::move(session);
}

void CAsioSmtprConnection::RefreshThreadDb() {
    CTlsContainer* tls = CTlsContainer::Current();
    m_session->db = tls ? tls->GetDb() : nullptr;
}

void CAsioSmtprConnection::StartSession() {
    CAppConfig* config = CAppConfig::GetInstance();
    if (!IsPeerAdmitted(*config->GetIpFilter(), config->GetListen(), m_session->peerAddress)) {
        CloseSocket();
        return;
    }
    if (platform::ResidentSetBytes() / 1048576 > m_limits.memoryLimitMiB) {
        m_reply.Set(421, "Server busy, close your connection and retry later");
        ActivityLog()->WriteLine("%d,%d,%s,%s\r\n", 3, 9, m_session->Id(), "Server busy.");
        m_closeAfterWrite = true;
    } else {
        m_reply.Set(220, config->GetGreeting().c_str());
    }
    WriteReply();
    m_deadline.async_wait(
        m_strand.wrap(boost::bind(&CAsioSmtprConnection::CheckDeadline, shared_from_this())));
}

void CAsioSmtprConnection::StartRead() {
    m_deadline.expires_from_now(m_limits.idleTimeout);
    m_socket.async_read_some(
        boost::asio::buffer(m_readBuffer),
        m_strand.wrap(boost::bind(&CAsioSmtprConnection::HandleRead, shared_from_this(),
                                  boost::asio::placeholders::error,
                                  boost::asio::placeholders::bytes_transferred)));
}

void CAsioSmtprConnection::WriteReply() {
    boost::asio::async_write(
        m_socket, boost::asio::buffer(m_reply.Text(), static_cast<std::size_t>(m_reply.Length())),
        m_strand.wrap(boost::bind(&CAsioSmtprConnection::HandleWrite, shared_from_this(),
                                  boost::asio::placeholders::error)));
}

void CAsioSmtprConnection::LogTransportError(const char* what, const boost::system::error_code& error) {
    ActivityLog()->WriteLine("%d,%d,%s,TCP %s failed(%d,%s).\r\n", 99, 19, m_session->Id(), what,
                             error.value(), error.message().c_str());
}

void CAsioSmtprConnection::HandleWrite(const boost::system::error_code& error) {
    try {
        RefreshThreadDb();
        if (error) {
            if (!IsQuietDisconnect(error)) LogTransportError("writing", error);
            CloseSocket();
            return;
        }
        if (m_closeAfterWrite) {
            CloseSocket();
            return;
        }
        // Bytes beyond an XDATA or PDATA body may already hold the next unit.
        if (std::size_t unitLength = CompleteUnitLength()) {
            DispatchUnit(unitLength);
            return;
        }
        StartRead();
    } catch (const std::exception&) {
        CloseSocket();  // a failing timer or socket call ends this connection, not the process
    }
}

void CAsioSmtprConnection::HandleRead(const boost::system::error_code& error, std::size_t bytes) {
    try {
        RefreshThreadDb();
        if (error) {
            if (!IsQuietDisconnect(error)) LogTransportError("reading", error);
            CloseSocket();
            return;
        }
        m_unit.insert(m_unit.end(), m_readBuffer.data(), m_readBuffer.data() + bytes);
        if (RejectOverlongInput()) return;
        std::size_t unitLength = CompleteUnitLength();
        if (unitLength == 0) {
            StartRead();
            return;
        }
        DispatchUnit(unitLength);
    } catch (const std::exception&) {
        CloseSocket();
    }
}

std::size_t CAsioSmtprConnection::CompleteUnitLength() const {
    const uint32_t state = m_session->state;
    if (state & SmtprState::DataTransfer) {
        // The dot line alone is an empty body: complete, and refused by the protocol layer.
        if (m_unit.size() == 3 && std::memcmp(m_unit.data(), ".\r\n", 3) == 0) return 3;
        return EndsWith(m_unit, kBodyEnd, 5) ? m_unit.size() : 0;
    }
    if (state & SmtprState::XdataTransfer)
        return m_unit.size() >= m_session->xdataSize ? std::max<std::size_t>(m_session->xdataSize, 1) : 0;
    if (state & SmtprState::PdataTransfer)
        return m_unit.size() >= m_session->pdataSize ? std::max<std::size_t>(m_session->pdataSize, 1) : 0;
    return EndsWith(m_unit, "\r\n", 2) ? m_unit.size() : 0;
}

// Bounds the unit buffer: a command line may not exceed the line limit, and a DATA body
// beyond MaxMessageSize is swallowed (only its last bytes are kept to see its end).
bool CAsioSmtprConnection::RejectOverlongInput() {
    const uint32_t state = m_session->state;
    if (state & SmtprState::DataTransfer) {
        if (m_oversizeBody || m_unit.size() > CAppConfig::GetInstance()->GetMaxMessageSize()) {
            m_oversizeBody = true;
            if (m_unit.size() > 5) m_unit.erase(m_unit.begin(), m_unit.end() - 5);
        }
        return false;
    }
    if (state & (SmtprState::XdataTransfer | SmtprState::PdataTransfer)) return false;
    if (m_unit.size() <= m_limits.maxCommandLine) return false;
    m_unit.clear();
    m_unit.shrink_to_fit();
    m_reply.Set(500, "Line too long");
    m_closeAfterWrite = true;
    WriteReply();
    return true;
}

void CAsioSmtprConnection::DispatchUnit(std::size_t unitLength) {
    std::vector<char> rest;
    if (unitLength < m_unit.size()) rest.assign(m_unit.begin() + unitLength, m_unit.end());
    m_unit.resize(unitLength);

    if (m_oversizeBody) {
        m_oversizeBody = false;
        m_session->EndMailTransaction();
        m_reply.Set(552);
    } else {
        const bool binary = (m_session->state & SmtprState::XdataTransfer) != 0;
        m_unit.push_back('\0');
        uint32_t length = binary ? static_cast<uint32_t>(unitLength)
                                 : static_cast<uint32_t>(std::strlen(m_unit.data()));
        CSmtprRequest request(m_unit.data(), length);
        CSmtprCmdTable::GetInstance()->Dispatch(*m_session, request, m_reply);
    }
    if (m_session->IsCloseRequested()) m_closeAfterWrite = true;

    // The buffer keeps its capacity for the next unit, except after a big body.
    m_unit.clear();
    if (m_unit.capacity() > kKeptUnitCapacity) m_unit.shrink_to_fit();
    m_unit.insert(m_unit.end(), rest.begin(), rest.end());

    RelayLoad load = CurrentRelayLoad();
    if (load.pendingBytes > m_limits.busyPendingBytes || load.pendingCount > m_limits.busyPendingCount) {
        ActivityLog()->WriteLine("%d,%d,busy %d\r\n", 1, 1, static_cast<int>(load.pendingCount));
        PauseThenWrite(static_cast<int>(load.pendingCount));
        return;
    }
    WriteReply();
}

// The pause holds only this connection back: a timer, not a sleep of the I/O thread.
void CAsioSmtprConnection::PauseThenWrite(int) {
    m_busyTimer.expires_from_now(m_limits.busyPause);
    auto self = shared_from_this();
    m_busyTimer.async_wait(m_strand.wrap([self](const boost::system::error_code&) {
        if (self->m_socket.is_open()) self->WriteReply();
    }));
}

void CAsioSmtprConnection::CheckDeadline() {
    if (!m_socket.is_open()) return;
    if (m_deadline.expires_at() <= boost::asio::deadline_timer::traits_type::now()) {
        CloseSocket();
        return;
    }
    m_deadline.async_wait(
        m_strand.wrap(boost::bind(&CAsioSmtprConnection::CheckDeadline, shared_from_this())));
}

void CAsioSmtprConnection::CloseSocket() {
    boost::system::error_code ignored;
    m_socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    m_socket.close(ignored);
    m_deadline.cancel(ignored);
    m_busyTimer.cancel(ignored);
}

}  // namespace SmtpServer
