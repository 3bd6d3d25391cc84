#pragma once
#include "smtp/protocol/SmtprCmd.h"
#include "smtp/protocol/SmtprState.h"

// Commands of the session itself, permitted as soon as it is connected.
namespace SmtpCommand {

// NOOP: 250, nothing changes.
class CSmtprCmdNoop : public CSmtprCmd {
public:
    CSmtprCmdNoop() : CSmtprCmd(SmtprState::Connected) {}
    void Execute(CSmtprSession& session, CSmtprRequest& request, CSmtprReply& reply) const override;
};

// QUIT: 221, and the connection closes once the reply is written.
class CSmtprCmdQuit : public CSmtprCmd {
public:
    CSmtprCmdQuit() : CSmtprCmd(SmtprState::Connected) {}
    void Execute(CSmtprSession& session, CSmtprRequest& request, CSmtprReply& reply) const override;
};

// RSET: the transaction and an AUTH exchange in progress end, and the session counts as
// greeted; authorization stays.
class CSmtprCmdRset : public CSmtprCmd {
public:
    CSmtprCmdRset() : CSmtprCmd(SmtprState::Connected) {}
    void Execute(CSmtprSession& session, CSmtprRequest& request, CSmtprReply& reply) const override;
};

}  // namespace SmtpCommand
