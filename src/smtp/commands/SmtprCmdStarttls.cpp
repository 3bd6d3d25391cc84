// STARTTLS: the client asks for TLS; the connection turns to it after the reply.
#include "smtp/commands/SmtprCmdStarttls.h"

#include "smtp/commands/CommandContext.h"
#include "smtp/protocol/SmtprReply.h"
#include "smtp/protocol/SmtprRequest.h"
#include "smtp/protocol/SmtprSession.h"

namespace SmtpCommand {

namespace {

// Sets the refusal reply and logs a failure with its own reason, so the text the client sees and
// the logged reason may differ: 454 reads "TLS not available" but is logged as "no certificate".
void Refuse(CSmtprSession& session, CSmtprReply& reply, int code, const char* text,
            const char* reason) {
    reply.Set(code, text);
    ActivityOf(session).Write(LogSource::kSession, LogCode::kFailure,
                              "%s,STARTTLS command failed(%s).\r\n", session.Id(), reason);
}

}  // namespace

void CSmtprCmdStarttls::Execute(CSmtprSession& session, CSmtprRequest& request,
                                CSmtprReply& reply) const {
    // The checks run in order, syntax first and then state, and each returns after its refusal, so
    // exactly one reply is set. A line with parameters while TLS is already active gets 501, not
    // 503.
    if (!request.Argument().empty()) {
        Refuse(session, reply, 501, "Syntax error (no parameters allowed)", "parameters given");
        return;
    }
    if (session.tlsActive) {
        Refuse(session, reply, 503, "TLS already active", "TLS already active");
        return;
    }
    // The envelope given in the clear would otherwise be finished under TLS.
    if (session.Has(SmtprState::MailGiven | SmtprState::RcptGiven)) {
        Refuse(session, reply, 503, "STARTTLS not permitted inside a mail transaction",
               "inside a mail transaction");
        return;
    }
    if (!session.CanStartTls()) {
        Refuse(session, reply, 454, "TLS not available", "no certificate");
        return;
    }
    // The 220 is set before the upgrade is requested. The switch happens only after this reply is
    // written, so the 220 itself still travels in the clear.
    reply.Set(220, "Ready to start TLS");
    session.upgradeToTlsAfterReply();
    ActivityOf(session).Write(LogSource::kSession, LogCode::kInfo, "%s,%s\r\n", session.Id(),
                              "STARTTLS command successful.");
}

}  // namespace SmtpCommand
