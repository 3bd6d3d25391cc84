/*
 * Builds a relay message from the envelope and body and runs its checks. Only a ready message with
 * a completion is handed to the submitter, which then owns it. Running out of memory anywhere here
 * becomes kNoMemory instead of an exception.
 */
#include "relay/MessageSubmitter.h"

#include <new>

#include "log/ServiceLogs.h"
#include "relay/RelayLogContexts.h"

CMailRelay::Result SubmitReceived(CMessageSubmitter& submitter, CServiceLogs& logs,
                                  const CCampaignLookup& campaigns,
                                  const CReceivedEnvelope& envelope, const char* data,
                                  size_t length, CMessageSubmitter::Completion completion,
                                  std::string* queueId) {
    try {
        auto relay = std::make_unique<CMailRelay>(logs);
        const CMailRelay::Result result =
            relay->InitializeMessage(campaigns, envelope.sessionId, envelope.peer, envelope.sender,
                                     envelope.recipients, data, length);
        if (result != CMailRelay::kReady) return result;
        // Nobody could be told the outcome: the message must not be queued unanswered.
        if (!completion) return CMailRelay::kNotAvailable;
        // Read before Submit moves relay away, so the completion can already find the identifier.
        if (queueId) *queueId = relay->QueueIdText();
        submitter.Submit(std::move(relay), std::move(completion));
        return CMailRelay::kReady;
    } catch (const std::bad_alloc&) {
        logs.SysErr().WriteText(relaylog::kInitializeMessage, "Insufficient system memory.");
        return CMailRelay::kNoMemory;
    }
}
