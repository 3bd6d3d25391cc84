// HELO and EHLO: the client introduces itself; the session starts afresh.
#include "smtp/commands/SmtprCmdHelo.h"

#include <string>

#include "smtp/commands/CommandContext.h"
#include "smtp/protocol/SmtprReply.h"
#include "smtp/protocol/SmtprRequest.h"
#include "smtp/protocol/SmtprSession.h"

namespace SmtpCommand {

namespace {

constexpr size_t kMaxClientDomain = 255;

bool IsValidClientDomain(const std::string& domain) {
    return !domain.empty() && domain.size() <= kMaxClientDomain;
}

// Transaction and AUTH objects dropped, authorization removed, state Connected | Greeted.
void GreetSession(CSmtprSession& session, const std::string& domain) {
    session.ResetForGreeting();
    session.state = SmtprState::Connected | SmtprState::Greeted;
    session.clientDomain = domain;
}

}  // namespace

void CSmtprCmdHelo::Execute(CSmtprSession& session, CSmtprRequest& request,
                            CSmtprReply& reply) const {
    const std::string& domain = request.Argument();
    if (!IsValidClientDomain(domain)) {
        reply.Set(501, "Invalid Client domain");
        ActivityOf(session).Write(LogSource::kSession, LogCode::kHeloFailed, "%s,%s\r\n",
                                  session.Id(), "HELO command failed.");
        return;
    }
    reply.Set(250);
    GreetSession(session, domain);
    ActivityOf(session).Write(LogSource::kSession, LogCode::kInfo,
                              "%s,HELO command successful(%s).\r\n", session.Id(), domain.c_str());
}

void CSmtprCmdEhlo::Execute(CSmtprSession& session, CSmtprRequest& request,
                            CSmtprReply& reply) const {
    const std::string& domain = request.Argument();
    if (!IsValidClientDomain(domain)) {
        reply.Set(501, "Invalid Client domain");
        ActivityOf(session).Write(LogSource::kSession, LogCode::kEhloFailed, "%s,%s\r\n",
                                  session.Id(), "EHLO command failed.");
        return;
    }
    const int authType = SettingsOf(session)->Smtp().authType;
    std::string text = "KOVA Mail Server. Hello " + domain + ", pleased to meet you.";
    if (session.CanStartTls()) text += "\r\n250-STARTTLS";
    // Where AUTH waits for TLS it is offered once TLS is on, so that no client sends its
    // password in the clear on the strength of this list.
    if ((authType & 6) && !session.AuthWaitsForTls()) {
        text += "\r\n250-AUTH";
        if (authType & 2) text += " LOGIN";
        if (authType & 4) text += " CRAM-MD5";
    }
    // Replies to a pipelined group come in order; bodies may hold 8-bit bytes and
    // addresses UTF-8, and both are stored as they came.
    text += "\r\n250-PIPELINING\r\n250-8BITMIME\r\n250-SMTPUTF8\r\n250-SIZE " +
            std::to_string(SettingsOf(session)->Smtp().maxMessageSize);
    text += "\r\n250 HELP";
    reply.Set(250, text.c_str(), true);
    GreetSession(session, domain);
    ActivityOf(session).Write(LogSource::kSession, LogCode::kInfo,
                              "%s,EHLO command successful(%s).\r\n", session.Id(), domain.c_str());
}

}  // namespace SmtpCommand
