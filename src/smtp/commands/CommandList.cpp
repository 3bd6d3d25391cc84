/*
 * Builds the receiver's command set by mapping each command word to a newly made command object.
 * Each call returns a fresh set, so separate tables never share objects.
 */
#include "smtp/commands/CommandList.h"

#include <memory>

#include "smtp/commands/SmtprCmdAuth.h"
#include "smtp/commands/SmtprCmdData.h"
#include "smtp/commands/SmtprCmdHelo.h"
#include "smtp/commands/SmtprCmdMail.h"
#include "smtp/commands/SmtprCmdPdata.h"
#include "smtp/commands/SmtprCmdSession.h"
#include "smtp/commands/SmtprCmdStarttls.h"
#include "smtp/commands/SmtprCmdXcmpn.h"
#include "smtp/commands/SmtprCmdXdata.h"

namespace SmtpCommand {

CSmtprCmdTable::Commands StandardCommands() {
    CSmtprCmdTable::Commands commands;
    commands.emplace("HELO", std::make_unique<CSmtprCmdHelo>());
    commands.emplace("EHLO", std::make_unique<CSmtprCmdEhlo>());
    commands.emplace("NOOP", std::make_unique<CSmtprCmdNoop>());
    commands.emplace("QUIT", std::make_unique<CSmtprCmdQuit>());
    commands.emplace("AUTH", std::make_unique<CSmtprCmdAuth>());
    commands.emplace("MAIL", std::make_unique<CSmtprCmdMail>());
    commands.emplace("RCPT", std::make_unique<CSmtprCmdRcpt>());
    commands.emplace("DATA", std::make_unique<CSmtprCmdData>());
    commands.emplace("DATATRANS", std::make_unique<CSmtprCmdDataTrans>());
    commands.emplace("RSET", std::make_unique<CSmtprCmdRset>());
    commands.emplace("STARTTLS", std::make_unique<CSmtprCmdStarttls>());
    // The campaign extensions.
    commands.emplace("XCMPN", std::make_unique<CSmtprCmdXcmpn>());
    commands.emplace("XDATA", std::make_unique<CSmtprCmdXdata>());
    commands.emplace("XDATATRANS", std::make_unique<CSmtprCmdXdataTrans>());
    commands.emplace("PDATA", std::make_unique<CSmtprCmdPdata>());
    commands.emplace("PDATATRANS", std::make_unique<CSmtprCmdPdataTrans>());
    // The objects are held by unique_ptr, so moving the container into a CSmtprCmdTable hands
    // their ownership to the table.
    return commands;
}

}  // namespace SmtpCommand
