#pragma once
#include <cstddef>
#include <cstdint>

#include "smtp/protocol/SmtprCmd.h"
#include "smtp/protocol/SmtprState.h"

namespace SmtpCommand {

// XDATA PUT: key size announces a batch upload of size bytes under a transfer key;
// XDATA CMPL: key releases every upload of the key to the relay worker.
class CSmtprCmdXdata : public CSmtprCmd {
public:
    static constexpr size_t kMaxKey = 40;
    static constexpr size_t kMaxSizeToken = 31;
    // Bodies above this are written to their file as they arrive; smaller ones are gathered
    // and written at once.
    static constexpr uint32_t kStreamedBody = 1024 * 1024;

    CSmtprCmdXdata() : CSmtprCmd(SmtprState::Authorized) {}
    void Execute(CSmtprSession& session, CSmtprRequest& request, CSmtprReply& reply) const override;

private:
    void Put(CSmtprSession& session, CSmtprRequest& request, CSmtprReply& reply) const;
    void Complete(CSmtprSession& session, CSmtprRequest& request, CSmtprReply& reply) const;
};

// The XDATA body ("XDATATRANS", reached only through the session state): the batch is in
// its file, flushed to the disk, and listed under the transfer key before the 250; a batch
// that cannot be stored gets 451 and leaves nothing behind.
class CSmtprCmdXdataTrans : public CSmtprCmd {
public:
    CSmtprCmdXdataTrans() : CSmtprCmd(SmtprState::XdataTransfer) {}
    void Execute(CSmtprSession& session, CSmtprRequest& request, CSmtprReply& reply) const override;
};

}  // namespace SmtpCommand
