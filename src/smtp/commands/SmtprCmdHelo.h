#pragma once
#include "smtp/protocol/SmtprCmd.h"
#include "smtp/protocol/SmtprState.h"

namespace SmtpCommand {

// HELO domain: the client introduces itself; the session starts afresh.
class CSmtprCmdHelo : public CSmtprCmd {
public:
    CSmtprCmdHelo() : CSmtprCmd(SmtprState::Connected) {}
    void Execute(CSmtprSession& session, CSmtprRequest& request, CSmtprReply& reply) const override;
};

// EHLO domain: as HELO, and the reply lists STARTTLS while the connection can still turn to
// TLS, and the AUTH mechanisms that AuthType enables (once under TLS where AUTH waits for it).
class CSmtprCmdEhlo : public CSmtprCmd {
public:
    CSmtprCmdEhlo() : CSmtprCmd(SmtprState::Connected) {}
    void Execute(CSmtprSession& session, CSmtprRequest& request, CSmtprReply& reply) const override;
};

}  // namespace SmtpCommand
