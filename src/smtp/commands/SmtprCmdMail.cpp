// MAIL and RCPT: the envelope of a transaction.
#include "smtp/commands/SmtprCmdMail.h"

#include <algorithm>
#include <string>

#include "mime/address/SplitAddress.h"
#include "smtp/commands/CommandContext.h"
#include "smtp/commands/MailParameters.h"
#include "smtp/protocol/SmtprReply.h"
#include "smtp/protocol/SmtprRequest.h"
#include "smtp/protocol/SmtprSession.h"

namespace SmtpCommand {

namespace {

// Local part and domain joined; a joined address beyond the 128 characters of a recipient
// entry (and of the relay's sender) is refused like one that does not split.
bool ParseEnvelopeAddress(const std::string& argument, std::string& joined) {
    std::string local, domain;
    return mime::SplitAddress(argument, local, domain) && mime::JoinAddress(local, domain, joined);
}

}  // namespace

void CSmtprCmdMail::Execute(CSmtprSession& session, CSmtprRequest& request,
                            CSmtprReply& reply) const {
    const std::string& a = request.Argument();
    const bool openSubmission = (SettingsOf(session)->Smtp().authType & 1) != 0;
    if (!openSubmission && !(session.state & SmtprState::Authorized)) {
        reply.Set(530, "Forbidden SMTP transaction, You MUST confirm authentication");
        ActivityOf(session).Write(
            LogSource::kSession, LogCode::kMailRefused,
            "%s,MAIL command failed because of authentication failure(%s).\r\n", session.Id(),
            a.c_str());
        return;
    }
    std::string sender;
    if (!ParseEnvelopeAddress(AddressPart(a), sender)) {
        reply.Set(550, "Invalid mail from address");
        ActivityOf(session).Write(LogSource::kSession, LogCode::kMailRefused,
                                  "%s,MAIL command failed(%s).\r\n", session.Id(), a.c_str());
        return;
    }
    const MailParametersResult read = ReadMailParameters(a);
    int code = read.code;
    std::string text = read.text;
    const MailParameters& parameters = read.parameters;
    if (code == 0 && parameters.sizeGiven &&
        parameters.size > SettingsOf(session)->Smtp().maxMessageSize) {
        code = 552;
        text = "5.3.4 Message size exceeds fixed maximum message size";
    } else if (code == 0 && HasNonAscii(sender) && !parameters.smtpUtf8) {
        code = 553;
        text = "5.6.7 Non-ASCII address requires SMTPUTF8";
    }
    if (code != 0) {
        reply.Set(code, text.c_str());
        ActivityOf(session).Write(LogSource::kSession, LogCode::kMailRefused,
                                  "%s,MAIL command failed(%s, %s).\r\n", session.Id(), a.c_str(),
                                  text.c_str());
        return;
    }
    session.envelopeSender = std::move(sender);
    session.smtpUtf8 = parameters.smtpUtf8;
    session.eightBitMime = parameters.body == MailParameters::Body::EightBitMime;
    reply.Set(250);
    // A new sender starts a new transaction: the recipients of an earlier MAIL go, and so
    // does RcptGiven, so that DATA needs a recipient of this transaction.
    session.state |= SmtprState::MailGiven;
    session.state &= ~SmtprState::RcptGiven;
    session.recipients.clear();
    ActivityOf(session).Write(LogSource::kSession, LogCode::kInfo,
                              "%s,MAIL command successful(%s).\r\n", session.Id(), a.c_str());
}

void CSmtprCmdRcpt::Execute(CSmtprSession& session, CSmtprRequest& request,
                            CSmtprReply& reply) const {
    const std::string& a = request.Argument();
    std::string recipient;
    if (!ParseEnvelopeAddress(AddressPart(a), recipient)) {
        reply.Set(550, "Invalid Rcpt To Address");
        ActivityOf(session).Write(LogSource::kSession, LogCode::kExtensionFailed,
                                  "%s,RCPT command failed(%s).\r\n", session.Id(), a.c_str());
        return;
    }
    if (HasNonAscii(recipient) && !session.smtpUtf8) {
        reply.Set(553, "5.6.7 Non-ASCII address requires SMTPUTF8");
        ActivityOf(session).Write(LogSource::kSession, LogCode::kExtensionFailed,
                                  "%s,RCPT command failed(%s, non-ASCII without SMTPUTF8).\r\n",
                                  session.Id(), a.c_str());
        return;
    }
    // An accepted recipient authorizes the session (open submission reaches the extensions).
    session.state |= SmtprState::Authorized;
    reply.Set(250);
    session.state |= SmtprState::RcptGiven;
    // A mailbox named twice gets one copy: the client is told yes both times.
    const bool duplicate =
        std::any_of(session.recipients.begin(), session.recipients.end(),
                    [&](const std::string& given) { return mime::SameMailbox(given, recipient); });
    if (!duplicate) session.recipients.push_back(std::move(recipient));
    ActivityOf(session).Write(LogSource::kSession, LogCode::kInfo,
                              duplicate ? "%s,RCPT command successful(%s), a duplicate.\r\n"
                                        : "%s,RCPT command successful(%s).\r\n",
                              session.Id(), a.c_str());
}

}  // namespace SmtpCommand
