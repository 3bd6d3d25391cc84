#pragma once
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "relay/CampaignCache.h"
#include "relay/MailRelay.h"

class CServiceLogs;

// Where a checked message goes to be stored with its queue rows, for anyone who has mail to
// hand over (an SMTP session, a test): the completion hears once, from the thread that
// stored it, whether the record is on disk and every queue row is committed. The relay
// queue implements it; its worker stores the messages.
class CMessageSubmitter {
public:
    using Completion = CMailRelay::Completion;
    virtual ~CMessageSubmitter() = default;
    // The submitter owns the message from here.
    virtual void Submit(std::unique_ptr<CMailRelay> message, Completion completion) = 0;
};

// Who sent a received message, and to whom: a view of the caller's texts, so that handing a
// message over copies nothing the relay message does not copy itself.
struct CReceivedEnvelope {
    const std::string& sessionId;
    const std::string& peer;
    const std::string& sender;
    const std::vector<std::string>& recipients;
};

// The checks of a received message: builds the relay message from the envelope and the body
// (dot-stuffed, without its final CR LF "." CR LF) and submits it when it is ready, with
// completion (without one a ready message is not submitted: nobody could be told its
// outcome, kNotAvailable). Any other result is the check that refused it. queueId, when
// given, learns the identifier the 250 names before the message is submitted, so that the
// completion may read it. Never throws.
CMailRelay::Result SubmitReceived(CMessageSubmitter& submitter, CServiceLogs& logs,
                                  const CCampaignLookup& campaigns,
                                  const CReceivedEnvelope& envelope, const char* data,
                                  size_t length, CMessageSubmitter::Completion completion,
                                  std::string* queueId = nullptr);
