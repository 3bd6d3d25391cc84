#pragma once
#include "smtp/protocol/SmtprCmdTable.h"

// The receiver's commands.
namespace SmtpCommand {

// The receiver's commands by command word: the whole contents of its command table, which
// whoever runs the receiver makes with them (CSmtprCmdTable(StandardCommands())) and hands
// to the connections.
CSmtprCmdTable::Commands StandardCommands();

}  // namespace SmtpCommand
