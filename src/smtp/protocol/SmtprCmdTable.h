#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "smtp/protocol/SmtprCmd.h"

class CSmtprSession;
class CSmtprRequest;
class CSmtprReply;

// The process-wide command table: command word -> command object. Filled once when it is
// made and never changed while it exists; the server makes it at start and destroys it at stop.
class CSmtprCmdTable {
public:
    static CSmtprCmdTable* GetInstance();
    static void DestroyInstance();

    CSmtprCmdTable();
    ~CSmtprCmdTable();
    CSmtprCmdTable(const CSmtprCmdTable&) = delete;
    CSmtprCmdTable& operator=(const CSmtprCmdTable&) = delete;

    // Handles one complete unit: reads it by the session's state, finds the command,
    // checks it against the state and executes it. Exactly one reply is set.
    void Dispatch(CSmtprSession& session, CSmtprRequest& request, CSmtprReply& reply);

    SmtpCommand::CSmtprCmd* Find(const std::string& name) const;

    // Body handlers are reached only through the session state; typed, these names are unknown.
    static bool IsTransferName(const std::string& name);

private:
    // The commands of the receiver, in table order (defined with the command classes).
    void AddCommands();
    void Add(const char* name, std::unique_ptr<SmtpCommand::CSmtprCmd> command);

    std::map<std::string, std::unique_ptr<SmtpCommand::CSmtprCmd>> m_commands;
};
