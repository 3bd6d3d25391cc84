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

// EHLO domain: as HELO, and the reply lists the AUTH mechanisms that AuthType enables.
class CSmtprCmdEhlo : public CSmtprCmd {
public:
    CSmtprCmdEhlo() : CSmtprCmd(SmtprState::Connected) {}
    void Execute(CSmtprSession& session, CSmtprRequest& request, CSmtprReply& reply) const override;
};

}  // namespace SmtpCommand
