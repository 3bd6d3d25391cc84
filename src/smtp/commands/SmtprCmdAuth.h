#pragma once
#include "smtp/protocol/SmtprCmd.h"
#include "smtp/protocol/SmtprState.h"

namespace SmtpCommand {

// AUTH mechanism [initial-response]: starts an exchange with a mechanism and, while the
// exchange is in progress, takes every line of the client as its response.
class CSmtprCmdAuth : public CSmtprCmd {
public:
    CSmtprCmdAuth() : CSmtprCmd(SmtprState::Greeted) {}
    void Execute(CSmtprSession& session, CSmtprRequest& request, CSmtprReply& reply) const override;
};

}  // namespace SmtpCommand
