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
// Replies of a pipelined group are written together; past this much they go out at once,
// so that a client that sends without reading cannot make the connection hold much.
constexpr std::size_t kOutputFlushSize = 64 * 1024;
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
        self->RefuseWaitingMessage();
    });
}

void CAsioSmtprConnection::RefuseWaitingMessage() {
    m_deferredReplyGiven = true;
    m_reply.Set(421, "Service closing transmission channel, message not accepted");
    m_services.logs.Activity().Write(LogSource::kSession, LogCode::kFailure, "%s,%s\r\n",
                                     m_session->Id(), "DATA receiving failed(service stopping).");
    m_closeAfterWrite = true;
    QueueDeferredReply();
}

void CAsioSmtprConnection::QueueDeferredReply() {
    QueueReply();
    m_deferredQueued = true;
    Flush();
}

void CAsioSmtprConnection::CloseForStop() {
    boost::asio::post(m_strand, [self = shared_from_this()] {
        try {
            self->SayClosingAndClose();
        } catch (const std::exception&) {
            self->CloseSocket();
        }
    });
}

void CAsioSmtprConnection::SayClosingAndClose() {
    if (!m_stream.IsOpen() || m_closeAfterWrite) return;
    if (m_handshaking) {
        // Nothing can be written in the middle of a handshake.
        CloseSocket();
        return;
    }
    if (m_awaitingReply && !m_deferredReplyGiven) {
        RefuseWaitingMessage();
        return;
    }
    // Whatever the client sent and the session has not taken yet stays untaken.
    m_stopping = true;
    m_unit.clear();
    if (m_session->Has(SmtprState::MailGiven | SmtprState::DataTransfer |
                       SmtprState::XdataTransfer | SmtprState::PdataTransfer))
        m_services.logs.Activity().Write(LogSource::kSession, LogCode::kFailure, "%s,%s\r\n",
                                         m_session->Id(),
                                         "Transaction ended by the service stopping.");
    m_reply.Set(421, "Service closing transmission channel");
    QueueReply();
    m_closeAfterWrite = true;
    // A reply held back by the relay's back-pressure goes out now, with this one after it.
    m_busyTimer.cancel();
    Flush();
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
    ReleaseRelayCopy();
    finisher(*m_session, m_reply);
    if (m_session->IsCloseRequested()) m_closeAfterWrite = true;
    QueueDeferredReply();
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
    if (m_limits.open) {
        m_limits.open->Add(shared_from_this());
        m_registeredOpen = true;
    }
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
    QueueReply();
    Flush();
    m_idleDeadline = std::chrono::steady_clock::now() + m_limits.idleTimeout;
    WaitForDeadline();
}

bool CAsioSmtprConnection::AdmitWithinLimits() {
    if (!m_limits.count) return true;
    CConnectionCount::Limits limits;
    {
        const auto settings = m_services.settings.Receiver();
        limits.total = settings->Smtp().maxConnections;
        limits.perAddress = settings->Smtp().maxConnectionsPerAddress;
        limits.perNetwork = settings->Smtp().maxConnectionsPerNetwork;
    }
    if (m_limits.descriptorBound > 0 &&
        (limits.total <= 0 || limits.total > m_limits.descriptorBound))
        limits.total = m_limits.descriptorBound;
    using Verdict = CConnectionCount::Verdict;
    const Verdict verdict = m_limits.count->Admit(m_session->peerAddress, limits, m_ticket);
    if (verdict == Verdict::Admitted) return true;
    m_reply.Set(421, "Too many connections, close your connection and retry later");
    m_services.logs.Activity().Write(
        LogSource::kSession, LogCode::kBusy, "%s,%s\r\n", m_session->Id(),
        verdict == Verdict::TooMany              ? "Too many connections."
        : verdict == Verdict::TooManyFromAddress ? "Too many connections from this address."
                                                 : "Too many connections from this network.");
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

void CAsioSmtprConnection::QueueReply() {
    CServiceMetrics::Instance().replies.Count(m_reply.Code());
    m_output.append(m_reply.View());
}

void CAsioSmtprConnection::Flush() {
    // A write on its way takes what was queued meanwhile when it completes.
    if (m_writeInFlight || m_holdingOutput || m_output.empty()) return;
    size_t pending = 0;
    const auto delay = m_session->replyDelay;
    m_session->replyDelay = std::chrono::milliseconds(0);
    if (m_closeAfterWrite && m_stopping) {
        WriteOutput();
        return;
    }
    if (m_services.relayQueue.IsBusy(pending)) {
        // When the relay queue is too full the replies wait; the commands have already been
        // processed. A timer holds back only this connection, never the I/O thread.
        m_services.logs.Activity().Write(LogSource::kService, LogCode::kInfo, "busy %d\r\n",
                                         static_cast<int>(pending));
        CServiceMetrics::Instance().backPressurePauses.Add();
        HoldOutputFor(std::max<std::chrono::milliseconds>(m_limits.busyPause, delay));
        return;
    }
    if (delay.count() > 0) {
        HoldOutputFor(delay);
        return;
    }
    WriteOutput();
}

void CAsioSmtprConnection::HoldOutputFor(std::chrono::milliseconds delay) {
    m_holdingOutput = true;
    m_busyTimer.expires_after(delay);
    m_busyTimer.async_wait(boost::asio::bind_executor(
        m_strand, [self = shared_from_this()](const boost::system::error_code&) {
            self->m_holdingOutput = false;
            if (self->m_stream.IsOpen()) self->WriteOutput();
        }));
}

void CAsioSmtprConnection::WriteOutput() {
    if (m_writeInFlight || m_output.empty()) return;
    m_writing.swap(m_output);
    m_output.clear();
    m_writeInFlight = true;
    m_writeCarriesDeferred = m_deferredQueued;
    m_deferredQueued = false;
    m_stream.AsyncWrite(
        boost::asio::buffer(m_writing),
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
        m_writeInFlight = false;
        m_writing.clear();
        if (m_writeCarriesDeferred) {
            m_writeCarriesDeferred = false;
            SetAwaitingReply(false);
            if (m_answerDecidedAt) {
                CServiceMetrics::Instance().relayStages.Add(
                    CRelayStageTimes::kAnswer, CRelayStageTimes::Clock::now() - *m_answerDecidedAt);
                m_answerDecidedAt.reset();
            }
        }
        if (error) {
            if (!IsQuietDisconnect(error)) LogTransportError("writing", error);
            CloseSocket();
            return;
        }
        // Replies queued while this write was on its way.
        if (!m_output.empty()) {
            WriteOutput();
            return;
        }
        if (m_closeAfterWrite) {
            CloseSocket();
            return;
        }
        // The reply is out: the client's next unit has a period of its own.
        MoveDeadline();
        // The client's next units wait until the deferred reply has been given.
        if (m_awaitingReply || m_stopping) return;
        if (m_tlsAfterWrite) {
            StartTlsHandshake();
            return;
        }
        // Bytes after the last unit (a pipelined group, or the unit after an XDATA or PDATA
        // body) may already hold the next unit.
        ProcessUnitBuffer();
    } catch (const std::exception&) {
        CloseSocket();  // a failing timer or socket call ends this connection, not the process
    }
}

void CAsioSmtprConnection::DropClearInput() {
    m_unit.clear();
    m_scanner.Reset();
    TrackBufferMemory();
}

void CAsioSmtprConnection::StartTlsHandshake() {
    m_tlsAfterWrite = false;
    // Dropped at the dispatch already; nothing is read while the reply is written, and this
    // keeps it so however the input was gathered.
    DropClearInput();
    m_handshaking = true;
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
        m_handshaking = false;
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
        if (!ReserveForRead(bytes)) {
            RefuseForMemory();
            if (!m_stream.IsOpen() || m_closeAfterWrite) return;
            DropDiscardedBytes();
        }
        m_unit.insert(m_unit.end(), m_readBuffer.data(), m_readBuffer.data() + bytes);
        TrackBufferMemory();
        m_progress += bytes;
        if (m_progress >= m_limits.progressBytes) MoveDeadline();
        ProcessUnitBuffer();
    } catch (const std::exception&) {
        CloseSocket();
    }
}

void CAsioSmtprConnection::ProcessUnitBuffer() {
    using Verdict = CSmtprUnitScanner::Verdict;
    // Unit after unit while the buffer holds complete ones: the replies of a pipelined group
    // are queued and written together once the client's input is used up.
    while (!m_stopping) {
        auto result = m_scanner.Scan(*m_session, std::string_view(m_unit.data(), m_unit.size()));
        switch (result.verdict) {
            case Verdict::NeedMore:
                if (result.dropFront > 0) {
                    m_unit.erase(m_unit.begin(),
                                 m_unit.begin() + static_cast<std::ptrdiff_t>(result.dropFront));
                    if (m_unit.capacity() > kKeptUnitCapacity) m_unit.shrink_to_fit();
                    TrackBufferMemory();
                }
                if (!m_output.empty()) {
                    Flush();
                    return;
                }
                StartRead();
                return;
            case Verdict::Unit:
                if (!DispatchUnit(result.length)) return;
                break;
            case Verdict::LineTooLong:
                SetLineTooLong(*m_session, m_reply);
                m_unit.clear();
                m_closeAfterWrite = true;
                QueueReply();
                Flush();
                return;
            case Verdict::BodyPart:
                m_session->bodySink->Write(m_unit.data(), result.length);
                m_unit.erase(m_unit.begin(),
                             m_unit.begin() + static_cast<std::ptrdiff_t>(result.length));
                break;
            case Verdict::BodyTooLarge:
                ConsumeUnit(result.length);
                if (m_bodyRefusedForMemory) {
                    m_bodyRefusedForMemory = false;
                    RefuseBodyForMemory();
                } else {
                    SetBodyTooLarge(*m_session, m_reply, result.bodyBytes);
                }
                if (!QueueReplyAndGoOn()) return;
                break;
        }
    }
}

bool CAsioSmtprConnection::QueueReplyAndGoOn() {
    QueueReply();
    if (m_session->IsCloseRequested()) m_closeAfterWrite = true;
    // After these the connection does not go on reading: it closes, or it turns to TLS and
    // drops what the client sent in the clear.
    if (m_closeAfterWrite || m_tlsAfterWrite || m_output.size() >= kOutputFlushSize) {
        Flush();
        return false;
    }
    return true;
}

bool CAsioSmtprConnection::DispatchUnit(std::size_t unitLength) {
    // The unit is followed by one NUL; a byte of the next unit that sits there is kept aside.
    const bool hasNext = unitLength < m_unit.size();
    const char nextByte = hasNext ? m_unit[unitLength] : '\0';
    if (hasNext)
        m_unit[unitLength] = '\0';
    else
        m_unit.push_back('\0');
    CSmtprRequest request(m_unit.data(), UnitRequestLength(*m_session, m_unit.data(), unitLength));
    if (HoldRelayCopy(unitLength))
        m_services.commands.Dispatch(*m_session, request, m_reply);
    else
        RefuseBodyForMemory();
    if (hasNext) m_unit[unitLength] = nextByte;
    ConsumeUnit(hasNext ? unitLength : unitLength + 1);
    // The relay's copy lives until the message has been stored (the deferred reply).
    if (!m_reply.IsDeferred()) ReleaseRelayCopy();
    // Bytes after a STARTTLS in the same read were sent in the clear: they are dropped here,
    // before anything could dispatch them, whether or not they make whole units.
    if (m_tlsAfterWrite) DropClearInput();
    // A deferred reply is written when it is finished; until then nothing more of the
    // client's input is read or processed. The replies before it go out now.
    if (m_reply.IsDeferred()) {
        SetAwaitingReply(true);
        Flush();
        return false;
    }
    return QueueReplyAndGoOn();
}

void CAsioSmtprConnection::ConsumeUnit(std::size_t length) {
    m_unit.erase(m_unit.begin(), m_unit.begin() + static_cast<std::ptrdiff_t>(length));
    // The buffer keeps its capacity for the next unit, except after a big body.
    if (m_unit.empty() && m_unit.capacity() > kKeptUnitCapacity) m_unit.shrink_to_fit();
    TrackBufferMemory();
}

void CAsioSmtprConnection::DropDiscardedBytes() {
    // The body gathered so far goes before the new bytes come in, so the buffer never grows
    // for a body that is being dropped.
    const auto result = m_scanner.Scan(*m_session, std::string_view(m_unit.data(), m_unit.size()));
    if (result.verdict != CSmtprUnitScanner::Verdict::NeedMore || result.dropFront == 0) return;
    m_unit.erase(m_unit.begin(), m_unit.begin() + static_cast<std::ptrdiff_t>(result.dropFront));
    m_unit.shrink_to_fit();
    TrackBufferMemory();
}

bool CAsioSmtprConnection::HoldRelayCopy(std::size_t unitLength) {
    const bool dataBody =
        m_session->Has(SmtprState::DataTransfer) && !m_session->Has(SmtprState::AuthInProgress);
    if (!m_limits.buffers || !dataBody) return true;
    // The relay copies the body and holds it until it is stored: the copy counts too.
    if (!m_limits.buffers->Change({}, {unitLength, unitLength})) return false;
    m_relayCopyHeld = unitLength;
    return true;
}

void CAsioSmtprConnection::ReleaseRelayCopy() {
    if (m_relayCopyHeld == 0) return;
    m_limits.buffers->Change({m_relayCopyHeld, m_relayCopyHeld}, {});
    m_relayCopyHeld = 0;
}

void CAsioSmtprConnection::RefuseBodyForMemory() {
    CServiceMetrics::Instance().refusedForMemory.Add();
    m_reply.Set(452, "4.3.1 Insufficient system storage, try again later");
    m_session->EndMailTransaction();
    m_services.logs.Activity().Write(LogSource::kSession, LogCode::kNoMemory, "%s,%s\r\n",
                                     m_session->Id(),
                                     "DATA receiving failed(insufficient system memory).");
}

bool CAsioSmtprConnection::ReserveForRead(std::size_t bytes) {
    // One byte more: the NUL that follows a unit when it is dispatched.
    const std::size_t needed = m_unit.size() + bytes + 1;
    if (!m_limits.buffers || needed <= m_unit.capacity()) return true;
    // While the buffer moves to its new place both are held: the growth is asked for whole.
    const std::size_t grown = std::max(needed, 2 * m_unit.capacity());
    const CBufferMemory::Usage grownUsage{m_bufferHeld.reserved + grown, m_bufferHeld.used};
    if (!m_limits.buffers->Change(m_bufferHeld, grownUsage)) return false;
    m_bufferHeld = grownUsage;
    m_unit.reserve(grown);
    return true;
}

bool CAsioSmtprConnection::TrackBufferMemory() {
    const std::size_t held = m_unit.capacity();
    if (!m_limits.buffers) return true;
    const CBufferMemory::Usage now{held, m_unit.size()};
    if (now.reserved == m_bufferHeld.reserved && now.used == m_bufferHeld.used) return true;
    if (!m_limits.buffers->Change(m_bufferHeld, now)) return false;
    m_bufferHeld = now;
    return true;
}

void CAsioSmtprConnection::RefuseForMemory() {
    const bool dataBody =
        m_session->Has(SmtprState::DataTransfer) && !m_session->Has(SmtprState::AuthInProgress);
    if (dataBody) {
        // The client goes on sending its body: it is dropped as it comes, and its end gets a
        // temporary failure, so the connection stays usable.
        if (!m_bodyRefusedForMemory)
            m_services.logs.Activity().Write(LogSource::kSession, LogCode::kBusy, "%s,%s\r\n",
                                             m_session->Id(), "Server busy, body dropped.");
        m_bodyRefusedForMemory = true;
        m_scanner.DiscardBody();
        return;
    }
    CServiceMetrics::Instance().refusedForMemory.Add();
    m_unit.clear();
    m_unit.shrink_to_fit();
    TrackBufferMemory();
    m_reply.Set(421, "4.3.2 Server busy, close your connection and retry later");
    m_services.logs.Activity().Write(LogSource::kSession, LogCode::kBusy, "%s,%s\r\n",
                                     m_session->Id(), "Server busy.");
    m_closeAfterWrite = true;
    QueueReply();
    Flush();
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
    ReleaseRelayCopy();
    if (m_limits.buffers && m_bufferHeld.reserved > 0) {
        m_limits.buffers->Change(m_bufferHeld, {});
        m_bufferHeld = {};
    }
    if (m_registeredOpen) {
        m_registeredOpen = false;
        m_limits.open->Remove(this);
    }
}

}  // namespace SmtpServer
