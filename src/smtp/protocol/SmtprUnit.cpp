#include "smtp/protocol/SmtprUnit.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>

#include "config/ServiceSettings.h"
#include "log/ServiceLogs.h"
#include "smtp/protocol/SmtprContext.h"
#include "smtp/protocol/SmtprReply.h"
#include "smtp/protocol/SmtprSession.h"

namespace {

// Bytes kept while discarding: enough to find a body end that straddles two reads.
constexpr size_t kTailKept = kDataBodyEnd.size() - 1;

}  // namespace

uint32_t DataBodyLength(uint32_t unitLength) {
    return unitLength >= kDataBodyEnd.size() ? unitLength - kDataBodyEnd.size() : 0;
}

void CSmtprUnitScanner::Reset() {
    m_scanned = 0;
    m_streamed = 0;
    m_discarding = false;
    m_discarded = 0;
    m_bodyStarted = false;
}

CSmtprUnitScanner::Result CSmtprUnitScanner::Finish(Verdict verdict, size_t length,
                                                    uint64_t bodyBytes) {
    Reset();
    Result result;
    result.verdict = verdict;
    result.length = length;
    result.bodyBytes = bodyBytes;
    return result;
}

CSmtprUnitScanner::Result CSmtprUnitScanner::Scan(const CSmtprSession& session,
                                                  std::string_view buffer) {
    const uint32_t state = session.state;
    // Body states take precedence, in the dispatcher's order for the bodies.
    if ((state & SmtprState::DataTransfer) && !(state & SmtprState::AuthInProgress))
        return ScanDataBody(session, buffer);
    if (!(state & (SmtprState::AuthInProgress | SmtprState::DataTransfer))) {
        // A body of the announced size; an announced size of 0 never makes a unit of no
        // bytes (the caller would dispatch it over and over): the line rule applies instead.
        const uint32_t announced = (state & SmtprState::XdataTransfer)   ? session.xdataSize
                                   : (state & SmtprState::PdataTransfer) ? session.pdataSize
                                                                         : 0;
        if (announced > 0 && (state & SmtprState::XdataTransfer) && session.bodySink) {
            // Streamed: whatever has arrived goes to the sink; the end is an empty unit.
            if (m_streamed >= announced) return Finish(Verdict::Unit, 0);
            if (buffer.empty()) return {};
            Result part;
            part.verdict = Verdict::BodyPart;
            part.length =
                static_cast<size_t>(std::min<uint64_t>(announced - m_streamed, buffer.size()));
            m_streamed += part.length;
            return part;
        }
        if (announced > 0) {
            if (buffer.size() >= announced) return Finish(Verdict::Unit, announced);
            return {};
        }
    }
    // A command line or an AUTH response line: everything up to its first CR LF. A client
    // that pipelines sends several at once; each is a unit of its own, answered in order.
    const size_t end = buffer.find("\r\n");
    if (end == std::string_view::npos) {
        if (buffer.size() >= kMaxCommandLine) return Finish(Verdict::LineTooLong, buffer.size());
        return {};
    }
    if (end + 2 > kMaxCommandLine) return Finish(Verdict::LineTooLong, buffer.size());
    return Finish(Verdict::Unit, end + 2);
}

CSmtprUnitScanner::Result CSmtprUnitScanner::ScanDataBody(const CSmtprSession& session,
                                                          std::string_view buffer) {
    if (!m_bodyStarted) {
        m_bodyStarted = true;
        m_maxBody = m_hasOverride ? m_maxOverride
                                  : session.Context().settings.Receiver()->Smtp().maxMessageSize;
    }
    if (!m_discarding) {
        // The dot line right after the 354 reply: the empty body.
        if (buffer.substr(0, kEmptyDataBody.size()) == kEmptyDataBody)
            return Finish(Verdict::Unit, kEmptyDataBody.size());
        if (buffer.size() < kEmptyDataBody.size()) return {};
    }
    const size_t from = m_scanned > kTailKept ? m_scanned - kTailKept : 0;
    const size_t at = buffer.find(kDataBodyEnd, from);
    if (at != std::string_view::npos) {
        const size_t end = at + kDataBodyEnd.size();
        // Counted as the body handler sees it: without the body end.
        const uint64_t bodyBytes = m_discarded + at;
        if (m_discarding || bodyBytes > m_maxBody)
            return Finish(Verdict::BodyTooLarge, end, bodyBytes);
        return Finish(Verdict::Unit, end);
    }
    m_scanned = buffer.size();
    if (m_discarding ||
        m_discarded + buffer.size() > static_cast<uint64_t>(m_maxBody) + kDataBodyEnd.size()) {
        m_discarding = true;
        Result result;
        if (buffer.size() > kTailKept) {
            result.dropFront = buffer.size() - kTailKept;
            m_discarded += result.dropFront;
            m_scanned = kTailKept;
        }
        return result;
    }
    return {};
}

uint32_t UnitRequestLength(const CSmtprSession& session, const char* unit, size_t unitLength) {
    const uint32_t state = session.state;
    const bool body = !(state & SmtprState::AuthInProgress) &&
                      (state & (SmtprState::DataTransfer | SmtprState::XdataTransfer));
    if (body) return static_cast<uint32_t>(unitLength);
    return static_cast<uint32_t>(strnlen(unit, unitLength));
}

void SetLineTooLong(CSmtprSession& session, CSmtprReply& reply) {
    reply.Set(500, "Line too long");
    session.RequestClose();
    session.Context().logs.Activity().Write(LogSource::kSession, LogCode::kFailure, "%s,%s\r\n",
                                            session.Id(), "Command line too long.");
}

void SetBodyTooLarge(CSmtprSession& session, CSmtprReply& reply, uint64_t bodyBytes) {
    reply.Set(552);
    session.EndMailTransaction();
    session.Context().logs.Activity().Write(LogSource::kSession, LogCode::kFailure,
                                            "%s,DATA receiving failed(message of %" PRIu64
                                            " bytes exceeds the size limit).\r\n",
                                            session.Id(), bodyBytes);
}
