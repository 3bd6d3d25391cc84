// PDATA: secure-PDF jobs uploaded by client applications.
#include "smtp/commands/SmtprCmdPdata.h"

#include <cerrno>
#include <cinttypes>
#include <vector>

#include "config/ServiceFolders.h"
#include "platform/DurableFile.h"
#include "platform/Guid.h"
#include "platform/Paths.h"
#include "securepdf/SecurePdfMail.h"
#include "smtp/commands/CommandContext.h"
#include "smtp/commands/ExtensionTokens.h"
#include "smtp/protocol/SmtprReply.h"
#include "smtp/protocol/SmtprRequest.h"
#include "smtp/protocol/SmtprSession.h"

namespace SmtpCommand {

namespace {

// Under the same AuthType bit that MAIL treats as open submission, PDATA needs no authorization.
constexpr int kAuthTypeJobsWithoutLogin = 0x1;  // the open-submission bit

// Writes the job under a name of its own in the context's secure-PDF folder and lists it;
// 0 or the errno value.
int StoreJob(CSmtprContext& context, const char* data, uint32_t length) {
    // Each job file goes straight into this folder, named by a fresh GUID.
    const std::string& folder = context.folders.securePdf;
    // Without its folder (no configuration yet) a job has nowhere to go.
    if (folder.empty()) return ENOENT;
    const std::string stem = folder + "/" + platform::NewBracedGuid();
    platform::CDurableFile file;
    // The job is written under the partial suffix first. Each step runs only if the one before
    // returned 0, and the first error is the one returned.
    int error = file.Create(stem + CSecurePdfMail::kPartialSuffix);
    if (error == 0) error = file.Write(data, length);
    if (error == 0) error = file.FinishAs(stem + CSecurePdfMail::kJobSuffix);
    if (error != 0) {
        // On any error the partial file is discarded, so no half-written job is left under either
        // name.
        file.Discard();
        return error;
    }
    // The job is listed only after FinishAs has given it its job name.
    context.securePdf.AddJob(stem + CSecurePdfMail::kJobSuffix);
    return 0;
}

}  // namespace

void CSmtprCmdPdata::Execute(CSmtprSession& session, CSmtprRequest& request,
                             CSmtprReply& reply) const {
    if (!(SettingsOf(session)->Smtp().authType & kAuthTypeJobsWithoutLogin) &&
        !(session.state & SmtprState::Authorized)) {
        reply.Set(530, "Forbidden SMTP transaction, You MUST confirm authentication");
        ActivityOf(session).Write(LogSource::kSession, LogCode::kMailRefused, "%s,%s\r\n",
                                  session.Id(),
                                  "PDATA command failed because of authentication failure.");
        return;
    }
    const std::string& argument = request.Argument();
    std::vector<std::string> tokens;
    const int64_t size =
        SplitExtensionTokens(argument, {kMaxSizeToken}, tokens) ? ParseSizeToken(tokens[0]) : 0;
    if (size <= 0) {
        reply.Set(501);
        ActivityOf(session).Write(LogSource::kSession, LogCode::kExtensionFailed,
                                  "%s,PDATA command failed(%s).\r\n", session.Id(),
                                  argument.c_str());
        return;
    }
    const uint32_t limit = SettingsOf(session)->Smtp().maxMessageSize;
    // The comparison is done in int64_t, so a size beyond the range of uint32_t is refused rather
    // than truncated; with a limit of 1000000, a SIZE of 1000001 gets 552.
    if (size > static_cast<int64_t>(limit)) {
        reply.Set(552);
        ActivityOf(session).Write(LogSource::kSession, LogCode::kExtensionFailed,
                                  "%s,PDATA command failed(%" PRId64
                                  " bytes exceed the limit of %u).\r\n",
                                  session.Id(), size, limit);
        return;
    }
    // Since size is positive and no more than limit, it fits in uint32_t unchanged.
    session.pdataSize = static_cast<uint32_t>(size);
    reply.Set(354, "Start mail input through the PDATA mode");
    session.state |= SmtprState::PdataTransfer;
    ActivityOf(session).Write(LogSource::kSession, LogCode::kInfo,
                              "%s,PDATA command successful(%d bytes).\r\n", session.Id(),
                              static_cast<int>(size));
}

void CSmtprCmdPdataTrans::Execute(CSmtprSession& session, CSmtprRequest& request,
                                  CSmtprReply& reply) const {
    const uint32_t length = request.Length();
    // The stored length is that of the received unit, and StoreJob returns 0 or an errno value,
    // which is turned into text for the log.
    if (int error = StoreJob(session.Context(), request.Data(), length)) {
        reply.Set(451, "Requested action aborted: job not stored, try again later");
        ActivityOf(session).Write(LogSource::kSession, LogCode::kFailure,
                                  "%s,PDATA receiving failed(%s).\r\n", session.Id(),
                                  platform::SystemErrorText(error).c_str());
    } else {
        reply.Set(250);
        ActivityOf(session).Write(LogSource::kSession, LogCode::kInfo,
                                  "%s,PDATA received(%d bytes).\r\n", session.Id(),
                                  static_cast<int>(length));
    }
    // The transfer state, the envelope and the announced size are cleared whether the job was
    // stored or not.
    session.state &= ~SmtprState::PdataTransfer;
    session.ClearEnvelope();
    session.pdataSize = 0;
}

}  // namespace SmtpCommand
