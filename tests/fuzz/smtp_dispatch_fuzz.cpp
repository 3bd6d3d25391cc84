// Arbitrary bytes as units of an SMTP session, in every session state: through the unit
// scanner as a connection gathers them, and handed whole to the dispatcher.
//
// Input: byte 0 and 1 the initial state (11 bits), byte 2 the AuthType, byte 3 the
// announced XDATA/PDATA size, byte 4 how many bytes each "read" brings; the rest is the
// byte stream of the client.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/ServiceFolders.h"
#include "config/ServiceSettings.h"
#include "log/ServiceLogs.h"
#include "relay/MailRelayQueue.h"
#include "relay/XdataFileList.h"
#include "securepdf/SecurePdfMail.h"
#include "smtp/commands/CommandList.h"
#include "smtp/protocol/SmtprCmdTable.h"
#include "smtp/protocol/SmtprContext.h"
#include "smtp/protocol/SmtprReply.h"
#include "smtp/protocol/SmtprRequest.h"
#include "smtp/protocol/SmtprSession.h"
#include "smtp/protocol/SmtprUnit.h"

namespace {

CSecurePdfMail::Options WaitingJobs() {
    CSecurePdfMail::Options options;
    options.workerCount = CSecurePdfMail::kMinWorkers;
    options.startWorkers = false;
    return options;
}

// What the receiver gives its sessions: no folders (uploads and jobs have nowhere to go),
// closed logs, a relay queue nobody drains, the PDATA jobs waiting.
struct FuzzService {
    CServiceFolders folders;
    CServiceLogs logs;
    CServiceSettings settings;
    CMailRelayQueue queue{logs};
    CXdataFileList xdataFiles{logs, settings, queue.Campaigns()};
    CSecurePdfMail securePdf{WaitingJobs(), logs, settings, queue.Campaigns()};
    CSmtprContext context{logs,       settings,  folders, queue, queue.Campaigns(),
                          xdataFiles, securePdf, {}};
    const CSmtprCmdTable commands{SmtpCommand::StandardCommands()};
};

FuzzService* g_service = nullptr;

void DispatchUnit(CSmtprSession& session, CSmtprReply& reply, std::string_view unit) {
    std::vector<char> buffer(unit.begin(), unit.end());
    buffer.push_back('\0');
    CSmtprRequest request(buffer.data(), UnitRequestLength(session, buffer.data(), unit.size()));
    g_service->commands.Dispatch(session, request, reply);
    // Every unit gets exactly one well-formed reply.
    if (reply.Length() < 6 || reply.Text()[reply.Length() - 2] != '\r' ||
        reply.Text()[reply.Length() - 1] != '\n')
        __builtin_trap();
}

void StartSession(CSmtprSession& session, uint32_t state, uint32_t announced) {
    session.state = state;
    session.peerAddress = "127.0.0.1";
    session.xdataSize = announced;
    session.pdataSize = announced;
    if (state & (SmtprState::MailGiven | SmtprState::RcptGiven)) {
        session.envelopeSender = "a@b";
        session.recipients.push_back("c@d");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    static FuzzService service;
    g_service = &service;
    service.settings.ApplyRows(
        {{"AuthLoginId", "kova"}, {"AuthLoginPwd", "S3cret!"}, {"MaxMessageSize", "2048"}});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 5) return 0;
    const uint32_t state =
        (static_cast<uint32_t>(data[0]) | (static_cast<uint32_t>(data[1]) << 8)) & 0x7FF;
    g_service->settings.ApplyRows({{"AuthType", std::to_string(data[2] & 7)}});
    const uint32_t announced = data[3];
    const size_t readSize = data[4] ? data[4] : 1;
    const std::string_view stream(reinterpret_cast<const char*>(data + 5), size - 5);

    {
        // The whole stream as one unit, whatever it holds.
        CSmtprSession session(g_service->context, "{00000000-0000-4000-8000-000000000000}");
        CSmtprReply reply;
        StartSession(session, state, announced);
        DispatchUnit(session, reply, stream);
    }

    // The stream as a connection reads it, unit by unit.
    CSmtprSession session(g_service->context, "{00000000-0000-4000-8000-000000000001}");
    CSmtprReply reply;
    CSmtprUnitScanner scanner;
    StartSession(session, state, announced);
    std::string buffer;
    size_t offset = 0;
    while (offset < stream.size() && !session.IsCloseRequested()) {
        const size_t take = std::min(readSize, stream.size() - offset);
        buffer.append(stream.substr(offset, take));
        offset += take;
        for (;;) {
            const auto result = scanner.Scan(session, buffer);
            using Verdict = CSmtprUnitScanner::Verdict;
            if (result.verdict == Verdict::NeedMore) {
                if (result.dropFront > buffer.size()) __builtin_trap();
                buffer.erase(0, result.dropFront);
                break;
            }
            if (result.verdict == Verdict::BodyPart) {
                if (!session.bodySink || result.length == 0 || result.length > buffer.size())
                    __builtin_trap();
                session.bodySink->Write(buffer.data(), result.length);
                buffer.erase(0, result.length);
                continue;
            }
            // A unit always takes bytes (only the end of a streamed body takes none, and it
            // ends the body): otherwise the connection would spin on it.
            if (result.length > buffer.size() || (result.length == 0 && !session.bodySink))
                __builtin_trap();
            if (result.verdict == Verdict::LineTooLong) {
                SetLineTooLong(session, reply);
                buffer.clear();
                break;
            }
            if (result.verdict == Verdict::BodyTooLarge) {
                SetBodyTooLarge(session, reply, result.bodyBytes);
            } else {
                DispatchUnit(session, reply, std::string_view(buffer).substr(0, result.length));
            }
            buffer.erase(0, result.length);
            if (session.IsCloseRequested() || (buffer.empty() && !session.bodySink)) break;
        }
    }
    return 0;
}
