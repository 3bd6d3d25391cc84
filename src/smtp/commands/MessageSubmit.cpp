// The DATA body hand-off: the body becomes a relay message and waits in the relay queue
// until the relay worker has stored it with its rows.
#include "smtp/commands/MessageSubmit.h"

#include <new>

#include "relay/MessageSubmitter.h"
#include "relay/RelayLogContexts.h"
#include "smtp/commands/CommandContext.h"

namespace SmtpCommand {

CMailRelay::Result SubmitMessage(CSmtprSession& session, const char* data, uint32_t length,
                                 CMailRelay::Completion completion, std::string* queueId) {
    CSmtprContext& context = session.Context();
    try {
        const CReceivedEnvelope envelope{session.sessionId, session.peerAddress,
                                         session.envelopeSender, session.recipients};
        return SubmitReceived(context.submitter, context.logs, {context.campaigns, session.db},
                              envelope, data, length, std::move(completion), queueId);
    } catch (const std::bad_alloc&) {
        context.logs.SysErr().WriteText(relaylog::kInitializeMessage,
                                        "Insufficient system memory.");
        return CMailRelay::kNoMemory;
    }
}

}  // namespace SmtpCommand
