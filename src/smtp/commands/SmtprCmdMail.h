#pragma once
#include "smtp/protocol/SmtprCmd.h"
#include "smtp/protocol/SmtprState.h"

namespace SmtpCommand {

// MAIL FROM:address: starts a transaction with its envelope sender. Needs authorization
// unless AuthType permits open submission.
class CSmtprCmdMail : public CSmtprCmd {
public:
    CSmtprCmdMail() : CSmtprCmd(SmtprState::Greeted) {}
    void Execute(CSmtprSession& session, CSmtprRequest& request, CSmtprReply& reply) const override;
};

// RCPT TO:address: adds a recipient to the transaction that MAIL started.
class CSmtprCmdRcpt : public CSmtprCmd {
public:
    CSmtprCmdRcpt() : CSmtprCmd(SmtprState::MailGiven | SmtprState::RcptGiven) {}
    void Execute(CSmtprSession& session, CSmtprRequest& request, CSmtprReply& reply) const override;
};

}  // namespace SmtpCommand
