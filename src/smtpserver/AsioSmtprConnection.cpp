#include "smtpserver/AsioSmtprConnection.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>

#include "config/ServiceSettings.h"
#include "log/ServiceLogs.h"
#include "metrics/RelayStageTimes.h"
#include "metrics/ServiceMetrics.h"
#include "platform/ProcessMemory.h"
#include "relay/MailRelayQueue.h"
#include "smtp/protocol/SmtprCmdTable.h"
#include "smtp/protocol/SmtprRequest.h"
#include "smtp/protocol/SmtprSession.h"
#include "smtp/protocol/SmtprState.h"
#include "smtpserver/IoThreadDb.h"

namespace SmtpServer {

namespace {
constexpr std::size_t kReadBufferSize = 16384;
constexpr std::size_t kKeptUnitCapacity = 1024 * 1024;
bool IsQuietDisconnect(const boost::system::error_code& error) {
    // A client that drops a TLS connection without ending TLS first is as quiet as one that
    // closes a plain one.
    return error == boost::asio::error::eof || error == boost::asio::error::connection_reset ||
           error == boost::asio::ssl::error::stream_truncated;
}
}  // namespace

void CAsioSmtprConnection::RefuseDeferredReply() {
    boost::asio::post(m_strand, [self = shared_from_this()] {
        if (!self->m_awaitingReply || self->m_deferredReplyGiven || !self->m_stream.IsOpen())
            return;
        self->m_deferredReplyGiven = true;
        self->m_reply.Set(421, "Service closing transmission channel, message not accepted");
        self->m_services.logs.Activity().Write(LogSource::kSession, LogCode::kFailure, "%s,%s\r\n",
                                               self->m_session->Id(),
                                               "DATA receiving failed(service stopping).");
        self->m_closeAfterWrite = true;
        self->WriteReply();
    });
}

void CAsioSmtprConnection::SetAwaitingReply(bool awaiting) {
    if (awaiting == m_awaitingReply) return;
    m_awaitingReply = awaiting;
    m_deferredReplyGiven = false;
    if (awaiting)
        m_awaiting.Add(shared_from_this());
    else
        m_awaiting.Remove(this);
}

CAsioSmtprConnection::CAsioSmtprConnection(boost::asio::io_context& ioContext,
                                           const ConnectionServices& services,
                                           const ConnectionLimits& limits,
                                           CAwaitingReplies& awaiting)
    : m_services(services),
      m_limits(limits),
      m_awaiting(awaiting),
      m_strand(boost::asio::make_strand(ioContext)),
      m_stream(ioContext),
      m_readBuffer(kReadBufferSize),
      m_deadline(ioContext, std::chrono::steady_clock::time_point::max()),
      m_busyTimer(ioContext) {}

CAsioSmtprConnection::~CAsioSmtprConnection() { CloseSocket(); }

void CAsioSmtprConnection::SetSession(std::unique_ptr<CSmtprSession> session) {
    m_session = std::move(session);
}

void CAsioSmtprConnection::RefreshThreadDb() {
    CIoThreadDb* threadDb = CIoThreadDb::Current();
    m_session->db = threadDb ? threadDb->GetDb() : nullptr;
}

void CAsioSmtprConnection::InstallReplyFinisher() {
    // A weak pointer: the session belongs to the connection, and a finisher that arrives
    // after the connection has gone has nobody left to answer.
    std::weak_ptr<CAsioSmtprConnection> weak = weak_from_this();
    m_session->finishLater = [weak](CSmtprSession::ReplyFinisher finisher) {
        std::shared_ptr<CAsioSmtprConnection> self = weak.lock();
        if (!self) return;
        const auto decidedAt = CRelayStageTimes::Clock::now();
        boost::asio::post(self->m_strand, [self, finisher = std::move(finisher), decidedAt] {
            try {
                self->m_answerDecidedAt = decidedAt;
                self->FinishDeferredReply(finisher);
            } catch (const std::exception&) {
                self->CloseSocket();
            }
        });
    };
}

void CAsioSmtprConnection::FinishDeferredReply(const CSmtprSession::ReplyFinisher& finisher) {
    if (!m_stream.IsOpen() || !m_awaitingReply || m_deferredReplyGiven) return;
    m_deferredReplyGiven = true;
    RefreshThreadDb();
    finisher(*m_session, m_reply);
    if (m_session->IsCloseRequested()) m_closeAfterWrite = true;
    ReplyAfterBackPressure();
}

void CAsioSmtprConnection::InstallTlsUpgrade() {
    if (!m_tlsOffer) return;
    m_session->tlsRequiredForAuth = m_tlsOffer->requiredForAuth;
    if (!m_tlsOffer->context) return;
    // Called on the connection's strand while a command is dispatched, like the reply it sets.
    m_session->upgradeToTlsAfterReply = [this] { m_tlsAfterWrite = true; };
}

void CAsioSmtprConnection::StartSession() {
    InstallReplyFinisher();
    InstallTlsUpgrade();
    CServiceMetrics& metrics = CServiceMetrics::Instance();
    m_openGauge.emplace(metrics.connectionsOpen);
    const auto settings = m_services.settings.Receiver();
    if (!settings->AdmitsPeer(m_session->peerAddress)) {
        metrics.refusedByIpFilter.Add();
        CloseSocket();
        return;
    }
    if (!AdmitWithinLimits()) {
        metrics.refusedByConnectionLimit.Add();
        m_closeAfterWrite = true;
    } else if (platform::RecentResidentSetBytes() / 1048576 > m_limits.memoryLimitMiB) {
        metrics.refusedForMemory.Add();
        m_reply.Set(421, "Server busy, close your connection and retry later");
        m_services.logs.Activity().Write(LogSource::kSession, LogCode::kBusy, "%s,%s\r\n",
                                         m_session->Id(), "Server busy.");
        m_closeAfterWrite = true;
    } else {
        m_reply.Set(220, m_services.settings.Greeting().c_str());
    }
    WriteReply();
    m_idleDeadline = std::chrono::steady_clock::now() + m_limits.idleTimeout;
    WaitForDeadline();
}

bool CAsioSmtprConnection::AdmitWithinLimits() {
    if (!m_limits.count) return true;
    int total = 0, perAddress = 0;
    {
        const auto settings = m_services.settings.Receiver();
        total = settings->Smtp().maxConnections;
        perAddress = settings->Smtp().maxConnectionsPerAddress;
    }
    if (m_limits.descriptorBound > 0 && (total <= 0 || total > m_limits.descriptorBound))
        total = m_limits.descriptorBound;
    using Verdict = CConnectionCount::Verdict;
    const Verdict verdict =
        m_limits.count->Admit(m_session->peerAddress, total, perAddress, m_ticket);
    if (verdict == Verdict::Admitted) return true;
    m_reply.Set(421, "Too many connections, close your connection and retry later");
    m_services.logs.Activity().Write(
        LogSource::kSession, LogCode::kBusy, "%s,%s\r\n", m_session->Id(),
        verdict == Verdict::TooMany ? "Too many connections."
                                    : "Too many connections from this address.");
    return false;
}

void CAsioSmtprConnection::MoveDeadline() {
    m_progress = 0;
    // Only the deadline moves; the timer is not touched (cancelling it would cost a handler
    // and a wake-up per command), it re-arms itself when it fires early.
    m_idleDeadline = std::chrono::steady_clock::now() + m_limits.idleTimeout;
}

void CAsioSmtprConnection::StartRead() {
    m_stream.AsyncReadSome(
        boost::asio::buffer(m_readBuffer),
        boost::asio::bind_executor(
            m_strand,
            [self = shared_from_this()](const boost::system::error_code& error, std::size_t bytes) {
                self->HandleRead(error, bytes);
            }));
}

void CAsioSmtprConnection::WriteReply() {
    CServiceMetrics::Instance().replies.Count(m_reply.Code());
    m_stream.AsyncWrite(
        boost::asio::buffer(m_reply.Text(), static_cast<std::size_t>(m_reply.Length())),
        boost::asio::bind_executor(
            m_strand, [self = shared_from_this()](const boost::system::error_code& error,
                                                  std::size_t) { self->HandleWrite(error); }));
}

void CAsioSmtprConnection::LogTransportError(const char* what,
                                             const boost::system::error_code& error) {
    m_services.logs.Activity().Write(LogSource::kRuntime, LogCode::kFailure,
                                     "%s,TCP %s failed(%d,%s).\r\n", m_session->Id(), what,
                                     error.value(), error.message().c_str());
}

void CAsioSmtprConnection::HandleWrite(const boost::system::error_code& error) {
    try {
        RefreshThreadDb();
        SetAwaitingReply(false);
        if (m_answerDecidedAt) {
            CServiceMetrics::Instance().relayStages.Add(
                CRelayStageTimes::kAnswer, CRelayStageTimes::Clock::now() - *m_answerDecidedAt);
            m_answerDecidedAt.reset();
        }
        if (error) {
            if (!IsQuietDisconnect(error)) LogTransportError("writing", error);
            CloseSocket();
            return;
        }
        if (m_closeAfterWrite) {
            CloseSocket();
            return;
        }
        // The reply is out: the client's next unit has a period of its own.
        MoveDeadline();
        if (m_tlsAfterWrite) {
            StartTlsHandshake();
            return;
        }
        // Bytes beyond an XDATA or PDATA body may already hold the next unit.
        ProcessUnitBuffer();
    } catch (const std::exception&) {
        CloseSocket();  // a failing timer or socket call ends this connection, not the process
    }
}

void CAsioSmtprConnection::DropClearInput() {
    m_unit.clear();
    m_scanner.Reset();
}

void CAsioSmtprConnection::StartTlsHandshake() {
    m_tlsAfterWrite = false;
    // Dropped at the dispatch already; nothing is read while the reply is written, and this
    // keeps it so however the input was gathered.
    DropClearInput();
    m_stream.UpgradeToTls(
        *m_tlsOffer->context,
        boost::asio::bind_executor(
            m_strand, [self = shared_from_this()](const boost::system::error_code& error) {
                self->HandleTlsHandshake(error);
            }));
}

void CAsioSmtprConnection::HandleTlsHandshake(const boost::system::error_code& error) {
    try {
        RefreshThreadDb();
        if (error) {
            if (!IsQuietDisconnect(error) && !m_timedOut)
                m_services.logs.Activity().Write(
                    LogSource::kRuntime, LogCode::kFailure, "%s,TLS handshake failed(%d,%s).\r\n",
                    m_session->Id(), error.value(), error.message().c_str());
            CloseSocket();
            return;
        }
        // What the client said in the clear is forgotten: it greets again, under TLS.
        m_session->ResetAfterTlsHandshake();
        const std::string negotiated = CServerTls::Negotiated(m_stream.NativeTls());
        m_services.logs.Activity().Write(LogSource::kSession, LogCode::kInfo,
                                         "%s,TLS established(%s).\r\n", m_session->Id(),
                                         negotiated.c_str());
        // The handshake was the client's progress: its first unit under TLS has a period of
        // its own.
        MoveDeadline();
        StartRead();
    } catch (const std::exception&) {
        CloseSocket();
    }
}

void CAsioSmtprConnection::HandleRead(const boost::system::error_code& error, std::size_t bytes) {
    try {
        RefreshThreadDb();
        if (error) {
            // A read that the idle time-out ended has been logged by the time-out.
            if (!IsQuietDisconnect(error) && !m_timedOut) LogTransportError("reading", error);
            CloseSocket();
            return;
        }
        m_unit.insert(m_unit.end(), m_readBuffer.data(), m_readBuffer.data() + bytes);
        m_progress += bytes;
        if (m_progress >= m_limits.progressBytes) MoveDeadline();
        ProcessUnitBuffer();
    } catch (const std::exception&) {
        CloseSocket();
    }
}

void CAsioSmtprConnection::ProcessUnitBuffer() {
    using Verdict = CSmtprUnitScanner::Verdict;
    auto result = m_scanner.Scan(*m_session, std::string_view(m_unit.data(), m_unit.size()));
    switch (result.verdict) {
        case Verdict::NeedMore:
            m_unit.erase(m_unit.begin(),
                         m_unit.begin() + static_cast<std::ptrdiff_t>(result.dropFront));
            StartRead();
            return;
        case Verdict::Unit:
            DispatchUnit(result.length);
            return;
        case Verdict::LineTooLong:
            SetLineTooLong(*m_session, m_reply);
            m_unit.clear();
            m_closeAfterWrite = true;
            WriteReply();
            return;
        case Verdict::BodyPart:
            m_session->bodySink->Write(m_unit.data(), result.length);
            m_unit.erase(m_unit.begin(),
                         m_unit.begin() + static_cast<std::ptrdiff_t>(result.length));
            ProcessUnitBuffer();
            return;
        case Verdict::BodyTooLarge:
            ConsumeUnit(result.length);
            SetBodyTooLarge(*m_session, m_reply, result.bodyBytes);
            if (m_session->IsCloseRequested()) m_closeAfterWrite = true;
            WriteReply();
            return;
    }
}

void CAsioSmtprConnection::DispatchUnit(std::size_t unitLength) {
    // The unit is followed by one NUL; a byte of the next unit that sits there is kept aside.
    const bool hasNext = unitLength < m_unit.size();
    const char nextByte = hasNext ? m_unit[unitLength] : '\0';
    if (hasNext)
        m_unit[unitLength] = '\0';
    else
        m_unit.push_back('\0');
    CSmtprRequest request(m_unit.data(), UnitRequestLength(*m_session, m_unit.data(), unitLength));
    m_services.commands.Dispatch(*m_session, request, m_reply);
    if (hasNext) m_unit[unitLength] = nextByte;
    ConsumeUnit(hasNext ? unitLength : unitLength + 1);
    // Bytes after a STARTTLS in the same read were sent in the clear: they are dropped here,
    // before anything could dispatch them, whether or not they make whole units.
    if (m_tlsAfterWrite) DropClearInput();
    // A deferred reply is written when it is finished; until then nothing more of the
    // client's input is read or processed.
    if (m_reply.IsDeferred()) {
        SetAwaitingReply(true);
        return;
    }
    if (m_session->IsCloseRequested()) m_closeAfterWrite = true;
    ReplyAfterBackPressure();
}

void CAsioSmtprConnection::ConsumeUnit(std::size_t length) {
    m_unit.erase(m_unit.begin(), m_unit.begin() + static_cast<std::ptrdiff_t>(length));
    // The buffer keeps its capacity for the next unit, except after a big body.
    if (m_unit.empty() && m_unit.capacity() > kKeptUnitCapacity) m_unit.shrink_to_fit();
}

// When the relay queue is too full the reply waits 5 s; the command has already been
// processed. A timer holds back only this connection, never the I/O thread.
void CAsioSmtprConnection::ReplyAfterBackPressure() {
    size_t pending = 0;
    if (!m_services.relayQueue.IsBusy(pending)) {
        WriteReply();
        return;
    }
    m_services.logs.Activity().Write(LogSource::kService, LogCode::kInfo, "busy %d\r\n",
                                     static_cast<int>(pending));
    CServiceMetrics::Instance().backPressurePauses.Add();
    m_busyTimer.expires_after(m_limits.busyPause);
    m_busyTimer.async_wait(boost::asio::bind_executor(
        m_strand, [self = shared_from_this()](const boost::system::error_code&) {
            if (self->m_stream.IsOpen()) self->WriteReply();
        }));
}

void CAsioSmtprConnection::WaitForDeadline() {
    m_deadline.expires_at(m_idleDeadline);
    m_deadline.async_wait(boost::asio::bind_executor(
        m_strand,
        [self = shared_from_this()](const boost::system::error_code&) { self->CheckDeadline(); }));
}

void CAsioSmtprConnection::CheckDeadline() {
    if (!m_stream.IsOpen()) return;
    if (m_idleDeadline <= std::chrono::steady_clock::now()) {
        // Logged here, every time: the pending read may end quietly once the socket is shut.
        m_timedOut = true;
        LogTransportError("reading", boost::asio::error::operation_aborted);
        CloseSocket();
        return;
    }
    WaitForDeadline();
}

void CAsioSmtprConnection::CloseSocket() {
    m_stream.Close();
    m_deadline.cancel();
    m_busyTimer.cancel();
    SetAwaitingReply(false);
    m_ticket.reset();  // a closed connection no longer counts
    m_openGauge.reset();
}

}  // namespace SmtpServer
