#pragma once
#include "smtp/protocol/SmtprCmdTable.h"

// The receiver's commands, and the process-wide command table made of them.
namespace SmtpCommand {

// The receiver's commands by command word: the whole contents of its command table.
CSmtprCmdTable::Commands StandardCommands();

// The process-wide command table. The first call makes it, with StandardCommands(); it stays
// unchanged until DestroyCommandTable(), after which the next call makes a new one. The server
// makes it at start and destroys it at stop, when no session uses it any more.
const CSmtprCmdTable& GetCommandTable();
void DestroyCommandTable();

}  // namespace SmtpCommand
