// The DATA body hand-off: the body becomes a relay message and waits in the relay queue
// until the relay worker has stored it with its rows.
#include "smtp/commands/MessageSubmit.h"

#include <memory>
#include <new>

#include "config/AppConfig.h"
#include "relay/MailRelay.h"
#include "relay/MailRelayQueue.h"
#include "smtp/protocol/SmtprSession.h"

namespace SmtpCommand {

int SubmitMessage(CSmtprSession& session, const char* data, uint32_t length,
                  CMailRelay::Completion completion) {
    try {
        auto relay = std::make_unique<CMailRelay>();
        int result =
            relay->InitializeMessage(session.db, session.sessionId, session.peerAddress,
                                     session.envelopeSender, session.recipients, data, length);
        if (result == CMailRelay::kReady) {
            // Nobody could be told the outcome: the message must not be queued unanswered.
            if (!completion) return kSubmitNotAvailable;
            relay->SetCompletion(std::move(completion));
            CMailRelayQueue::GetInstance()->Push(std::move(relay));
        }
        return result;
    } catch (const std::bad_alloc&) {
        SysErrLog()->WriteText("CMailRelay::InitializeMessage", "Insufficient system memory.");
        return kSubmitNoMemory;
    }
}

}  // namespace SmtpCommand
