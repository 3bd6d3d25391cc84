#include "smtp/protocol/SmtprCmdTable.h"

#include <atomic>
#include <exception>
#include <mutex>
#include <new>

#include "config/AppConfig.h"
#include "smtp/protocol/SmtprReply.h"
#include "smtp/protocol/SmtprRequest.h"
#include "smtp/protocol/SmtprSession.h"

namespace {

std::atomic<CSmtprCmdTable*> g_table{nullptr};
std::mutex g_tableLock;

// A command line (or AUTH response line) whose unit holds a line end before its final
// CR LF: the client sent several lines at once. Pipelining is not offered, and executing
// only a part would lose the rest silently, so the whole unit is refused.
bool HoldsSeveralLines(const CSmtprRequest& request) {
    const char* data = request.Data();
    const uint32_t length = request.Length();
    if (!data || length < 3) return false;
    for (uint32_t i = 0; i + 2 < length; ++i)
        if (data[i] == '\r' || data[i] == '\n') return true;
    return false;
}

}  // namespace

CSmtprCmdTable* CSmtprCmdTable::GetInstance() {
    CSmtprCmdTable* table = g_table.load(std::memory_order_acquire);
    if (table) return table;
    std::lock_guard<std::mutex> lock(g_tableLock);
    table = g_table.load(std::memory_order_relaxed);
    if (!table) {
        table = new CSmtprCmdTable();
        g_table.store(table, std::memory_order_release);
    }
    return table;
}

void CSmtprCmdTable::DestroyInstance() {
    std::lock_guard<std::mutex> lock(g_tableLock);
    delete g_table.exchange(nullptr);
}

CSmtprCmdTable::CSmtprCmdTable() { AddCommands(); }

CSmtprCmdTable::~CSmtprCmdTable() = default;

void CSmtprCmdTable::Add(const char* name, std::unique_ptr<SmtpCommand::CSmtprCmd> command) {
    m_commands.emplace(name, std::move(command));
}

SmtpCommand::CSmtprCmd* CSmtprCmdTable::Find(const std::string& name) const {
    auto it = m_commands.find(name);
    return it == m_commands.end() ? nullptr : it->second.get();
}

bool CSmtprCmdTable::IsTransferName(const std::string& name) {
    return name == "DATATRANS" || name == "XDATATRANS" || name == "PDATATRANS";
}

void CSmtprCmdTable::Dispatch(CSmtprSession& session, CSmtprRequest& request, CSmtprReply& reply) {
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

    try {
        if (mode <= CSmtprRequest::kAuthResponse && HoldsSeveralLines(request)) {
            reply.Set(500, "Several command lines in one unit; send one command at a time");
            ActivityLog()->WriteLine("%d,%d,%s,%s\r\n", 3, 19, session.Id(),
                                     "Several command lines in one unit refused.");
            return;
        }
        if (!request.Parse(mode)) {
            reply.Set(504);
            return;
        }
        const std::string name = lookupName ? std::string(lookupName) : request.CommandWord();
        SmtpCommand::CSmtprCmd* command = Find(name);
        if (mode == CSmtprRequest::kCommandLine && IsTransferName(name)) command = nullptr;
        if (!command) {
            reply.Set(504);
            ActivityLog()->WriteLine(
                "%d,%d,%s,%s command fail(Command parameter not implemented).\r\n", 3, 19,
                session.Id(), name.c_str());
            return;
        }
        if (!command->IsPermitted(session.state)) {
            reply.Set(503);
            ActivityLog()->WriteLine("%d,%d,%s,%s command fail(Bad sequence of commands).\r\n", 3,
                                     19, session.Id(), name.c_str());
            return;
        }
        command->Execute(session, request, reply);
    } catch (const std::bad_alloc&) {
        // The session may be half changed: answer and end it rather than go on.
        reply.Set(421);
        session.RequestClose();
        ActivityLog()->WriteLine("%d,%d,%s,%s\r\n", 3, 2, session.Id(),
                                 "Insufficient system memory.");
    } catch (const std::exception& e) {
        reply.Set(451);
        ActivityLog()->WriteLine("%d,%d,%s,Command processing failed(%s).\r\n", 3, 19, session.Id(),
                                 e.what());
    }
}
