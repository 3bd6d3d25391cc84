#pragma once
#include <string>

#include "db/SenderQueue.h"
#include "sender/DeliveryTransport.h"

class CDbAccess;

// A change the sender makes to a message just before it goes out: headers it adds for the
// campaign, then its signature. The campaign sender runs its steps in order on every delivery
// thread at once, so Apply must be safe to call concurrently.
class IOutgoingStep {
public:
    virtual ~IOutgoingStep() = default;

    // Once, before any message: reads what the step needs of the campaign. False with a reason
    // when the campaign cannot be sent as configured (the run ends without sending).
    virtual bool Prepare(CDbAccess& /*db*/, int /*campaignNo*/, std::string& /*error*/) {
        return true;
    }
    // Changes message.content for the row's recipient. False with a reason when the message
    // must not go out as it is: it stays queued and is tried again later.
    virtual bool Apply(const DueQueueRow& row, OutgoingMessage& message, std::string& error) = 0;
};
