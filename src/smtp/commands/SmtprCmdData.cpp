// DATA and the DATA body.
#include "smtp/commands/SmtprCmdData.h"

#include <cstring>
#include <memory>
#include <string>

#include "metrics/ServiceMetrics.h"
#include "smtp/commands/CommandContext.h"
#include "smtp/commands/MessageSubmit.h"
#include "smtp/protocol/SmtprReply.h"
#include "smtp/protocol/SmtprRequest.h"
#include "smtp/protocol/SmtprSession.h"

namespace SmtpCommand {

namespace {

// Reply and activity text for a body that was not queued.
void SetRefusal(CSmtprSession& session, CSmtprReply& reply, int code, const char* replyText,
                LogCode logCode, const char* logText) {
    reply.Set(code, replyText);
    ActivityOf(session).Write(LogSource::kSession, logCode, "%s,%s\r\n", session.Id(), logText);
}

// The answer once the relay worker is done with a queued body: 250 only when its record is
// on disk and its queue rows are committed, else a temporary failure the client retries.
// The 250 names the queue identifier after its usual text: clients do not parse it, and an
// operator can follow the message by it through the receiver's and the sender's logs.
void ReplyToStored(CSmtprSession& session, CSmtprReply& reply, bool stored, uint32_t length,
                   const std::string& queueId) {
    if (stored) {
        if (queueId.empty()) {
            reply.Set(250);
        } else {
            const std::string text = std::string(LookupReplyText(250)) + ": queued as " + queueId;
            reply.Set(250, text.c_str());
        }
        CServiceMetrics& metrics = CServiceMetrics::Instance();
        metrics.messagesAccepted.Add();
        metrics.messageBytesAccepted.Add(length);
        ActivityOf(session).Write(LogSource::kSession, LogCode::kInfo,
                                  "%s,DATA received(%d bytes).%s%s\r\n", session.Id(),
                                  static_cast<int>(length), queueId.empty() ? "" : " Queued as ",
                                  queueId.c_str());
    } else {
        SetRefusal(session, reply, 451,
                   "Requested action aborted: message not stored, try again later",
                   LogCode::kFailure, "DATA receiving failed(not stored).");
    }
}

void ReplyToSubmit(CSmtprSession& session, CSmtprReply& reply, CMailRelay::Result result) {
    switch (result) {
        case CMailRelay::kInvalidHeader:
            // No To header, a header beyond the parser's bounds: the same message can never
            // pass, so the answer is permanent and a relaying MTA does not retry it for days.
            SetRefusal(session, reply, 554, "Transaction failed: invalid header", LogCode::kFailure,
                       "DATA receiving failed(invalid header).");
            break;
        case CMailRelay::kNoMemory:
            SetRefusal(session, reply, 452, nullptr, LogCode::kNoMemory,
                       "DATA receiving failed(insufficient system memory).");
            break;
        case CMailRelay::kUnknownCampaign:
            SetRefusal(session, reply, 452, "Requested action not taken: invalid campaign ID",
                       LogCode::kFailure, "DATA receiving failed(invalid campaign ID).");
            break;
        case CMailRelay::kWrongCampaignType:
            SetRefusal(session, reply, 452, "Requested action not taken: invalid campaign type",
                       LogCode::kFailure, "DATA receiving failed(invalid campaign type).");
            break;
        case CMailRelay::kInvalidAddress:
            SetRefusal(session, reply, 554, "Transaction failed: address too long",
                       LogCode::kFailure, "DATA receiving failed(address too long).");
            break;
        default:
            SetRefusal(session, reply, 451, nullptr, LogCode::kFailure,
                       "DATA receiving failed(relay not available).");
            break;
    }
}

}  // namespace

void CSmtprCmdData::Execute(CSmtprSession& session, CSmtprRequest&, CSmtprReply& reply) const {
    reply.Set(354);
    session.state |= SmtprState::DataTransfer;
    ActivityOf(session).Write(LogSource::kSession, LogCode::kInfo, "%s,%s\r\n", session.Id(),
                              "DATA command successful.");
}

void CSmtprCmdDataTrans::Execute(CSmtprSession& session, CSmtprRequest& request,
                                 CSmtprReply& reply) const {
    const uint32_t length = request.Length();
    // SMTP text has no NUL byte; a body with one cannot be stored as the client sent it.
    if (length != 0 && std::memchr(request.Data(), '\0', length) != nullptr) {
        SetRefusal(session, reply, 554, "Transaction failed: NUL byte in message",
                   LogCode::kFailure, "DATA receiving failed(NUL byte in message).");
        session.EndMailTransaction();
        return;
    }
    // The empty body (DataBodyLength() gives it no bytes) has no header: it gets the relay's
    // invalid-header answer without being handed to the relay. A session that cannot be
    // answered later cannot wait for the store either.
    CMailRelay::Result result = CMailRelay::kInvalidHeader;
    if (length != 0) {
        CMailRelay::Completion completion;
        // Filled before the message is handed over, read only once it is stored.
        auto queueId = std::make_shared<std::string>();
        if (auto finishLater = session.finishLater) {
            completion = [finishLater, length, queueId](bool stored) {
                finishLater([stored, length, queueId](CSmtprSession& s, CSmtprReply& r) {
                    ReplyToStored(s, r, stored, length, *queueId);
                });
            };
        }
        result =
            SubmitMessage(session, request.Data(), length, std::move(completion), queueId.get());
    }
    if (result == CMailRelay::kReady)
        reply.Defer();
    else
        ReplyToSubmit(session, reply, result);
    // Whatever the outcome, the transaction is over; authorization stays.
    session.EndMailTransaction();
}

}  // namespace SmtpCommand
