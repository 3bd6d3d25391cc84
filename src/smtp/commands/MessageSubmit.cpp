// The DATA body hand-off. Until the relay queue exists there is nothing to hand a message
// to, and the receiver must not pretend to have accepted it.
#include "smtp/commands/MessageSubmit.h"

namespace SmtpCommand {

int SubmitMessage(CSmtprSession&, const char*, uint32_t) { return kSubmitNotAvailable; }

}  // namespace SmtpCommand
