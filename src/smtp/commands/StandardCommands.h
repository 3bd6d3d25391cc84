/*
 * Declares the standard commands of the receiver through one macro. Each is a CSmtprCmd subclass
 * whose constructor hands its permitted-state mask to the base. Dispatch checks that mask with
 * IsPermitted against the session state before it calls Execute.
 */
#pragma once
#include "smtp/protocol/SmtprCmd.h"
#include "smtp/protocol/SmtprState.h"

// The standard commands of the receiver. The masks are the states in which the command
// table permits them.
namespace SmtpCommand {

// Generates a class with its constructor and Execute declaration. The bodies are defined
// elsewhere.
#define KOVA_SMTP_COMMAND(Name, Mask)                                                              \
    class Name : public CSmtprCmd {                                                                \
    public:                                                                                        \
        Name() : CSmtprCmd(Mask) {}                                                                \
        void Execute(CSmtprSession& session, CSmtprRequest& request, CSmtprReply& reply) override; \
    };

// A command passes when any bit of its mask is set in the state. Example: in Greeted|MailGiven,
// RCPT is permitted but DATA gets 503 until a RCPT has set RcptGiven.
KOVA_SMTP_COMMAND(CSmtprCmdHelo, SmtprState::Connected)
KOVA_SMTP_COMMAND(CSmtprCmdEhlo, SmtprState::Connected)
KOVA_SMTP_COMMAND(CSmtprCmdNoop, SmtprState::Connected)
KOVA_SMTP_COMMAND(CSmtprCmdQuit, SmtprState::Connected)
KOVA_SMTP_COMMAND(CSmtprCmdRset, SmtprState::Connected)
KOVA_SMTP_COMMAND(CSmtprCmdMail, SmtprState::Greeted)
KOVA_SMTP_COMMAND(CSmtprCmdRcpt, SmtprState::MailGiven | SmtprState::RcptGiven)
KOVA_SMTP_COMMAND(CSmtprCmdData, SmtprState::RcptGiven)
KOVA_SMTP_COMMAND(CSmtprCmdDataTrans, SmtprState::MailGiven | SmtprState::RcptGiven)
KOVA_SMTP_COMMAND(CSmtprCmdAuth, SmtprState::Greeted)

#undef KOVA_SMTP_COMMAND

}  // namespace SmtpCommand
