#include "smtp/protocol/SmtprCmdTable.h"

#include <exception>
#include <new>
#include <utility>

#include "log/ServiceLogs.h"
#include "smtp/protocol/SmtprContext.h"
#include "smtp/protocol/SmtprReply.h"
#include "smtp/protocol/SmtprRequest.h"
#include "smtp/protocol/SmtprSession.h"

namespace {

// A command line (or AUTH response line) that holds a CR or LF before its final CR LF: a
// bare line end that peers may read as the end of a line where this server did not. The
// line is refused whole rather than read in a way the client may not have meant.
bool HoldsBareLineEnd(const CSmtprRequest& request) {
    const char* data = request.Data();
    const uint32_t length = request.Length();
    if (!data || length < 3) return false;
    for (uint32_t i = 0; i + 2 < length; ++i)
        if (data[i] == '\r' || data[i] == '\n') return true;
    return false;
}

// What the log shows of a command word that may be a secret: its length only.
std::string HiddenWord(const std::string& word) {
    return "(word of " + std::to_string(word.size()) + " bytes, not shown)";
}

}  // namespace

CSmtprCmdTable::CSmtprCmdTable(Commands commands) : m_commands(std::move(commands)) {}

CSmtprCmdTable::~CSmtprCmdTable() = default;

const SmtpCommand::CSmtprCmd* CSmtprCmdTable::Find(const std::string& name) const {
    auto it = m_commands.find(name);
    return it == m_commands.end() ? nullptr : it->second.get();
}

bool CSmtprCmdTable::IsTransferName(const std::string& name) {
    return name == "DATATRANS" || name == "XDATATRANS" || name == "PDATATRANS";
}

void CSmtprCmdTable::Dispatch(CSmtprSession& session, CSmtprRequest& request,
                              CSmtprReply& reply) const {
    CLogFile& activity = session.Context().logs.Activity();
    int mode = CSmtprRequest::kCommandLine;
    const char* lookupName = nullptr;
    if (session.state & SmtprState::AuthInProgress) {
        mode = CSmtprRequest::kAuthResponse;
        lookupName = "AUTH";
    } else if (session.state & SmtprState::DataTransfer) {
        mode = CSmtprRequest::kDataBody;
        lookupName = "DATATRANS";
    } else if (session.state & SmtprState::XdataTransfer) {
        mode = CSmtprRequest::kXdataBody;
        lookupName = "XDATATRANS";
    } else if (session.state & SmtprState::PdataTransfer) {
        mode = CSmtprRequest::kPdataBody;
        lookupName = "PDATATRANS";
    }

    // Only the unit right after the end of an exchange is treated with suspicion.
    const bool rightAfterAuth = session.authExchangeEnded;
    session.authExchangeEnded = false;
    try {
        if (mode <= CSmtprRequest::kAuthResponse && HoldsBareLineEnd(request)) {
            reply.Set(500, "Bare CR or LF in a command line");
            activity.Write(LogSource::kSession, LogCode::kFailure, "%s,%s\r\n", session.Id(),
                           "Command line with a bare CR or LF refused.");
            return;
        }
        if (!request.Parse(mode)) {
            reply.Set(504);
            return;
        }
        const std::string name = lookupName ? std::string(lookupName) : request.CommandWord();
        const SmtpCommand::CSmtprCmd* command = Find(name);
        if (mode == CSmtprRequest::kCommandLine && IsTransferName(name)) command = nullptr;
        if (!command) {
            reply.Set(504);
            // Right after an AUTH exchange the word may be a password sent out of step.
            const std::string shown = rightAfterAuth ? HiddenWord(name) : name;
            activity.Write(LogSource::kSession, LogCode::kFailure,
                           "%s,%s command fail(Command parameter not implemented).\r\n",
                           session.Id(), shown.c_str());
            return;
        }
        if (!command->IsPermitted(session.state)) {
            reply.Set(503);
            activity.Write(LogSource::kSession, LogCode::kFailure,
                           "%s,%s command fail(Bad sequence of commands).\r\n", session.Id(),
                           name.c_str());
            return;
        }
        command->Execute(session, request, reply);
    } catch (const std::bad_alloc&) {
        // The session may be half changed: answer and end it rather than go on.
        reply.Set(421);
        session.RequestClose();
        activity.Write(LogSource::kSession, LogCode::kNoMemory, "%s,%s\r\n", session.Id(),
                       "Insufficient system memory.");
    } catch (const std::exception& e) {
        reply.Set(451);
        activity.Write(LogSource::kSession, LogCode::kFailure,
                       "%s,Command processing failed(%s).\r\n", session.Id(), e.what());
    }
}
