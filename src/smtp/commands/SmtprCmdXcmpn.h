#pragma once
#include <cstddef>
#include <string>

#include "smtp/protocol/SmtprCmd.h"
#include "smtp/protocol/SmtprState.h"

namespace SmtpCommand {

// XCMPN LIST: lists the relay campaigns; XCMPN CREATE: id name creates one. Campaign names
// travel as base64 of their UTF-16LE code units.
class CSmtprCmdXcmpn : public CSmtprCmd {
public:
    // Every campaign made here hangs below this one.
    static constexpr const char* kParentId = "{860D135E-4BB9-4FCB-97A4-53FDC420ED47}";
    static constexpr size_t kMaxCampaignId = 40;
    static constexpr size_t kMaxEncodedName = 199;
    static constexpr size_t kMaxDecodedName = 400;

    CSmtprCmdXcmpn() : CSmtprCmd(SmtprState::Authorized) {}
    void Execute(CSmtprSession& session, CSmtprRequest& request, CSmtprReply& reply) const override;

    // One row of the list: "id base64(UTF-16LE name)".
    static std::string ListRow(const std::string& campaignId, const std::string& name);
    // The name of CREATE: false unless it is base64 of whole UTF-16LE code units.
    static bool DecodeName(const std::string& encoded, std::string& name);

private:
    void List(CSmtprSession& session, CSmtprReply& reply) const;
    void Create(CSmtprSession& session, CSmtprRequest& request, CSmtprReply& reply) const;
};

}  // namespace SmtpCommand
