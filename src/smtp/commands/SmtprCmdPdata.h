#pragma once
#include <cstddef>

#include "smtp/protocol/SmtprCmd.h"
#include "smtp/protocol/SmtprState.h"

namespace SmtpCommand {

// PDATA size: announces a secure-PDF job of size bytes. Permitted once greeted; it asks for
// AUTH itself unless AuthType has the open-submission bit (1).
class CSmtprCmdPdata : public CSmtprCmd {
public:
    static constexpr size_t kMaxSizeToken = 31;

    CSmtprCmdPdata() : CSmtprCmd(SmtprState::Greeted) {}
    void Execute(CSmtprSession& session, CSmtprRequest& request, CSmtprReply& reply) const override;
};

// The PDATA body ("PDATATRANS", reached only through the session state): the job text (up
// to its first NUL byte) is written to "{GUID}.pdat" in the secure-PDF folder, flushed, and
// listed for the pipeline before the 250; a job that cannot be stored gets 451.
class CSmtprCmdPdataTrans : public CSmtprCmd {
public:
    CSmtprCmdPdataTrans() : CSmtprCmd(SmtprState::PdataTransfer) {}
    void Execute(CSmtprSession& session, CSmtprRequest& request, CSmtprReply& reply) const override;
};

}  // namespace SmtpCommand
