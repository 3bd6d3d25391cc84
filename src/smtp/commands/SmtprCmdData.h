#pragma once
#include "smtp/protocol/SmtprCmd.h"
#include "smtp/protocol/SmtprState.h"

namespace SmtpCommand {

// DATA: 354, and the next unit of the session is the message body.
class CSmtprCmdData : public CSmtprCmd {
public:
    CSmtprCmdData() : CSmtprCmd(SmtprState::RcptGiven) {}
    void Execute(CSmtprSession& session, CSmtprRequest& request, CSmtprReply& reply) const override;
};

// The DATA body ("DATATRANS", reached only through the session state): the body goes to the
// relay queue and the transaction ends. The unit scanner has already refused a body over the
// size limit, so every body that gets here is within it.
class CSmtprCmdDataTrans : public CSmtprCmd {
public:
    CSmtprCmdDataTrans() : CSmtprCmd(SmtprState::MailGiven | SmtprState::RcptGiven) {}
    void Execute(CSmtprSession& session, CSmtprRequest& request, CSmtprReply& reply) const override;
};

}  // namespace SmtpCommand
