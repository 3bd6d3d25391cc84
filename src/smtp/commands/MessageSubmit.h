#pragma once
#include <cstdint>
#include <string>

#include "relay/MailRelay.h"

class CSmtprSession;

namespace SmtpCommand {

// Hands a received DATA body to the relay through the session context's submitter: the
// envelope is the session's (identifier, peer, sender, recipients), the body dot-stuffed,
// without its final CR LF "." CR LF, NUL-terminated at data[length]. kReady when it was
// submitted: completion then learns, from the relay worker's thread, whether the message
// was stored with its rows (without a completion a ready message is not submitted:
// kNotAvailable). Runs on the session's I/O thread with the session's thread database
// object. queueId learns what the 250 names, before the completion can run. Never throws.
CMailRelay::Result SubmitMessage(CSmtprSession& session, const char* data, uint32_t length,
                                 CMailRelay::Completion completion, std::string* queueId = nullptr);

}  // namespace SmtpCommand
