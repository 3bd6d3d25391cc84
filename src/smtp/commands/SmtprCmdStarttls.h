#pragma once
#include "smtp/protocol/SmtprCmd.h"
#include "smtp/protocol/SmtprState.h"

namespace SmtpCommand {

// STARTTLS: once greeted and outside a mail transaction, the client asks to go on under TLS.
// After the 220 the connection performs the handshake; the session then starts over as if
// just connected (see CSmtprSession::ResetAfterTlsHandshake).
class CSmtprCmdStarttls : public CSmtprCmd {
public:
    CSmtprCmdStarttls() : CSmtprCmd(SmtprState::Greeted) {}
    void Execute(CSmtprSession& session, CSmtprRequest& request, CSmtprReply& reply) const override;
};

}  // namespace SmtpCommand
