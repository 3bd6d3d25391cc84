#pragma once
#include <map>
#include <memory>
#include <string>

#include "smtp/protocol/SmtprCmd.h"

class CSmtprSession;
class CSmtprRequest;
class CSmtprReply;

// A command table: command word -> command object. It is given all its commands when it is
// made and never changes afterwards, so the I/O threads share it without a lock. This layer
// knows no concrete command; the receiver's list is in smtp/commands/CommandList.h. Whoever
// runs the receiver owns the table and hands it to the connections.
class CSmtprCmdTable {
public:
    using Commands = std::map<std::string, std::unique_ptr<SmtpCommand::CSmtprCmd>>;

    explicit CSmtprCmdTable(Commands commands);
    ~CSmtprCmdTable();
    CSmtprCmdTable(const CSmtprCmdTable&) = delete;
    CSmtprCmdTable& operator=(const CSmtprCmdTable&) = delete;

    // Handles one complete unit: reads it by the session's state, finds the command,
    // checks it against the state and executes it. Exactly one reply is set.
    void Dispatch(CSmtprSession& session, CSmtprRequest& request, CSmtprReply& reply) const;

    const SmtpCommand::CSmtprCmd* Find(const std::string& name) const;

    // Body handlers are reached only through the session state; typed, these names are unknown.
    static bool IsTransferName(const std::string& name);

private:
    const Commands m_commands;
};
