// XDATA: batches of prepared messages uploaded by client applications, kept as files in
// the temporary folder until the relay worker has queued them.
#include "smtp/commands/SmtprCmdXdata.h"

#include <cerrno>
#include <cinttypes>
#include <memory>
#include <vector>

#include "config/ServiceFolders.h"
#include "platform/DurableFile.h"
#include "platform/Guid.h"
#include "platform/Paths.h"
#include "relay/XdataFileList.h"
#include "smtp/commands/CommandContext.h"
#include "smtp/commands/ExtensionTokens.h"
#include "smtp/protocol/SmtprReply.h"
#include "smtp/protocol/SmtprRequest.h"
#include "smtp/protocol/SmtprSession.h"

namespace SmtpCommand {

namespace {

constexpr const char* kNotStored = "Requested action aborted: upload not stored, try again later";

// The file of one upload. Bytes that cannot be written are counted and dropped, so the
// body is still read to its end; the failure is answered then. A file that was not
// accepted is removed with the object.
class CXdataUploadFile : public CBodySink {
public:
    // The upload's file in the context's temporary folder, listed in its XDATA list once
    // accepted.
    explicit CXdataUploadFile(CSmtprContext& context) : m_list(context.xdataFiles) {
        const std::string& folder = context.folders.temp;
        // Without its folder (no configuration yet) an upload has nowhere to go.
        m_error = folder.empty()
                      ? ENOENT
                      : m_file.Create(folder + "/" + platform::NewBracedGuid() + kXdataFileSuffix);
    }
    ~CXdataUploadFile() override {
        if (!m_accepted) m_file.Discard();
    }
    void Write(const char* data, size_t length) override {
        if (m_error == 0) m_error = m_file.Write(data, length);
    }
    int Error() const { return m_error; }
    // Flushes the file and lists it under the key; 0 or the errno value.
    int Accept(const std::string& transferKey) {
        if (m_error == 0) m_error = m_file.Finish();
        if (m_error == 0) m_error = m_list.Accept(transferKey, m_file.Path());
        m_accepted = m_error == 0;
        return m_error;
    }

private:
    CXdataFileList& m_list;
    platform::CDurableFile m_file;
    int m_error = 0;
    bool m_accepted = false;
};

void EndTransfer(CSmtprSession& session) {
    session.state &= ~SmtprState::XdataTransfer;
    session.ClearEnvelope();
    session.xdataSize = 0;
    session.transferKey.clear();
    session.bodySink.reset();
}

}  // namespace

void CSmtprCmdXdata::Execute(CSmtprSession& session, CSmtprRequest& request,
                             CSmtprReply& reply) const {
    const std::string& subWord = request.SubWord();
    if (subWord == "PUT") return Put(session, request, reply);
    if (subWord == "CMPL") return Complete(session, request, reply);
    reply.Set(500);
    ActivityOf(session).Write(LogSource::kSession, LogCode::kExtensionFailed,
                              "%s,XDATA command failed(%s %s).\r\n", session.Id(), subWord.c_str(),
                              request.Argument().c_str());
}

void CSmtprCmdXdata::Put(CSmtprSession& session, CSmtprRequest& request, CSmtprReply& reply) const {
    const std::string& argument = request.Argument();
    std::vector<std::string> tokens;
    const int64_t size = SplitExtensionTokens(argument, {kMaxKey, kMaxSizeToken}, tokens)
                             ? ParseSizeToken(tokens[1])
                             : 0;
    if (size <= 0) {
        reply.Set(501);
        ActivityOf(session).Write(LogSource::kSession, LogCode::kExtensionFailed,
                                  "%s,XDATA PUT command failed(%s).\r\n", session.Id(),
                                  argument.c_str());
        return;
    }
    const uint32_t limit = SettingsOf(session)->Smtp().maxXdataSize;
    if (size > static_cast<int64_t>(limit)) {
        reply.Set(552);
        ActivityOf(session).Write(LogSource::kSession, LogCode::kExtensionFailed,
                                  "%s,XDATA PUT command failed(%" PRId64
                                  " bytes exceed the limit of %u).\r\n",
                                  session.Id(), size, limit);
        return;
    }
    if (size > kStreamedBody) {
        // The file exists before the body comes: one that cannot be made is told now,
        // before the client sends a byte of it.
        auto file = std::make_shared<CXdataUploadFile>(session.Context());
        if (file->Error() != 0) {
            reply.Set(451, kNotStored);
            ActivityOf(session).Write(LogSource::kSession, LogCode::kFailure,
                                      "%s,XDATA PUT command failed(%s).\r\n", session.Id(),
                                      platform::SystemErrorText(file->Error()).c_str());
            return;
        }
        session.bodySink = std::move(file);
    }
    session.transferKey = tokens[0];
    session.xdataSize = static_cast<uint32_t>(size);
    reply.Set(354, "Start mail input through the binary data mode");
    session.state |= SmtprState::XdataTransfer;
    ActivityOf(session).Write(LogSource::kSession, LogCode::kInfo,
                              "%s,XDATA PUT command successful(%s, %d).\r\n", session.Id(),
                              session.transferKey.c_str(), static_cast<int>(size));
}

void CSmtprCmdXdata::Complete(CSmtprSession& session, CSmtprRequest& request,
                              CSmtprReply& reply) const {
    const std::string& argument = request.Argument();
    std::vector<std::string> tokens;
    if (!SplitExtensionTokens(argument, {kMaxKey}, tokens)) {
        reply.Set(501);
        ActivityOf(session).Write(LogSource::kSession, LogCode::kExtensionFailed,
                                  "%s,XDATA CMPL command failed(%s).\r\n", session.Id(),
                                  argument.c_str());
        return;
    }
    // The release is on the disk before the client hears of it, so it outlives a restart.
    CSmtprContext& context = session.Context();
    if (int error = context.xdataFiles.MarkComplete(tokens[0])) {
        reply.Set(451, "Requested action aborted: release not stored, try again later");
        ActivityOf(session).Write(LogSource::kSession, LogCode::kFailure,
                                  "%s,XDATA CMPL command failed(%s: %s).\r\n", session.Id(),
                                  tokens[0].c_str(), platform::SystemErrorText(error).c_str());
        return;
    }
    // The relay worker queues the released files now rather than at its next cycle.
    if (context.wakeRelayWorker) context.wakeRelayWorker();
    reply.Set(250);
    ActivityOf(session).Write(LogSource::kSession, LogCode::kInfo,
                              "%s,XDATA CMPL command successful(%s).\r\n", session.Id(),
                              tokens[0].c_str());
}

void CSmtprCmdXdataTrans::Execute(CSmtprSession& session, CSmtprRequest& request,
                                  CSmtprReply& reply) const {
    const uint32_t length = session.xdataSize;
    std::shared_ptr<CXdataUploadFile> file =
        std::dynamic_pointer_cast<CXdataUploadFile>(session.bodySink);
    if (!file) {
        // Gathered whole: written in one write.
        file = std::make_shared<CXdataUploadFile>(session.Context());
        file->Write(request.Data(), request.Length());
    }
    const int error = file->Accept(session.transferKey);
    if (error == 0) {
        reply.Set(250);
        ActivityOf(session).Write(LogSource::kSession, LogCode::kInfo,
                                  "%s,XDATA received(%d bytes).\r\n", session.Id(),
                                  static_cast<int>(length));
    } else {
        reply.Set(451, kNotStored);
        ActivityOf(session).Write(LogSource::kSession, LogCode::kFailure,
                                  "%s,XDATA receiving failed(%s).\r\n", session.Id(),
                                  platform::SystemErrorText(error).c_str());
    }
    EndTransfer(session);
}

}  // namespace SmtpCommand
