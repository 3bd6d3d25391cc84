#pragma once
// Short ways for the commands to what the session's context holds.
#include <memory>

#include "config/ServiceSettings.h"
#include "log/ServiceLogs.h"
#include "smtp/protocol/SmtprContext.h"
#include "smtp/protocol/SmtprSession.h"

namespace SmtpCommand {

inline CLogFile& ActivityOf(const CSmtprSession& session) {
    return session.Context().logs.Activity();
}
inline CLogFile& SysErrOf(const CSmtprSession& session) { return session.Context().logs.SysErr(); }
// The receiver settings in effect now; read through the snapshot, no copy of them is made.
inline std::shared_ptr<const CReceiverSettings> SettingsOf(const CSmtprSession& session) {
    return session.Context().settings.Receiver();
}

}  // namespace SmtpCommand
