#pragma once
#include <cstdint>

#include "relay/MailRelay.h"

class CSmtprSession;

namespace SmtpCommand {

// Results of handing a received DATA body to the relay: the relay's own result codes
// (0 queued, 1 invalid header, 2 out of memory, 3 unknown campaign, 4 not a relay campaign,
// 5 an address too long to store)
// and one of this layer for a receiver that has no relay to hand to.
enum SubmitResult : int {
    kSubmitQueued = 0,
    kSubmitInvalidHeader = 1,
    kSubmitNoMemory = 2,
    kSubmitUnknownCampaign = 3,
    kSubmitWrongCampaignType = 4,
    kSubmitInvalidAddress = 5,
    kSubmitNotAvailable = -1,
};

// Builds a relay message from the session (identifier, peer, sender, recipients) and the
// body (dot-stuffed, without its final CR LF "." CR LF, NUL-terminated at data[length]),
// and pushes it to the relay queue when it is ready; completion then learns, from the
// relay worker's thread, whether the message was stored with its rows (without a
// completion a ready message is not queued: kSubmitNotAvailable). Runs on the
// session's I/O thread with the session's thread database object. Never throws.
int SubmitMessage(CSmtprSession& session, const char* data, uint32_t length,
                  CMailRelay::Completion completion);

}  // namespace SmtpCommand
