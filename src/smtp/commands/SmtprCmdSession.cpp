// NOOP, QUIT and RSET: commands of the session itself, permitted as soon as it is connected.
#include "smtp/commands/SmtprCmdSession.h"

#include "smtp/commands/CommandContext.h"
#include "smtp/protocol/SmtprReply.h"
#include "smtp/protocol/SmtprSession.h"

namespace SmtpCommand {

void CSmtprCmdNoop::Execute(CSmtprSession&, CSmtprRequest&, CSmtprReply& reply) const {
    reply.Set(250);
}

void CSmtprCmdQuit::Execute(CSmtprSession& session, CSmtprRequest&, CSmtprReply& reply) const {
    reply.Set(221);
    // Exactly Quit: the connection closes once this reply is written.
    session.state = SmtprState::Quit;
    ActivityOf(session).Write(LogSource::kSession, LogCode::kInfo, "%s,%s\r\n", session.Id(),
                              "QUIT command successful.");
}

void CSmtprCmdRset::Execute(CSmtprSession& session, CSmtprRequest&, CSmtprReply& reply) const {
    // Authorization survives; the authentication user and the password source stay too.
    session.state =
        (session.state & SmtprState::Authorized) | SmtprState::Connected | SmtprState::Greeted;
    session.ClearEnvelope();
    session.DropMechanism();
    reply.Set(250);
    ActivityOf(session).Write(LogSource::kSession, LogCode::kInfo, "%s,%s\r\n", session.Id(),
                              "RSET command successful.");
}

}  // namespace SmtpCommand
