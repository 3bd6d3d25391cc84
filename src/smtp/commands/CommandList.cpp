// The contents of the command table, in table order. The campaign extensions (XCMPN, XDATA,
// XDATATRANS, PDATA, PDATATRANS) join here, between RSET and the end, with their masks.
#include "smtp/commands/StandardCommands.h"
#include "smtp/protocol/SmtprCmdTable.h"

using namespace SmtpCommand;

void CSmtprCmdTable::AddCommands() {
    Add("HELO", std::make_unique<CSmtprCmdHelo>());
    Add("EHLO", std::make_unique<CSmtprCmdEhlo>());
    Add("NOOP", std::make_unique<CSmtprCmdNoop>());
    Add("QUIT", std::make_unique<CSmtprCmdQuit>());
    Add("AUTH", std::make_unique<CSmtprCmdAuth>());
    Add("MAIL", std::make_unique<CSmtprCmdMail>());
    Add("RCPT", std::make_unique<CSmtprCmdRcpt>());
    Add("DATA", std::make_unique<CSmtprCmdData>());
    Add("DATATRANS", std::make_unique<CSmtprCmdDataTrans>());
    Add("RSET", std::make_unique<CSmtprCmdRset>());
}
