// XCMPN: the relay campaigns of the database, listed and created by client applications.
#include "smtp/commands/SmtprCmdXcmpn.h"

#include <vector>

#include "db/DbAccess.h"
#include "platform/CodePage.h"
#include "smtp/auth/Base64.h"
#include "smtp/commands/CommandContext.h"
#include "smtp/commands/ExtensionTokens.h"
#include "smtp/protocol/SmtprReply.h"
#include "smtp/protocol/SmtprRequest.h"
#include "smtp/protocol/SmtprSession.h"

namespace SmtpCommand {

namespace {
// Passed to CampaignSelectByType2, so LIST shows only campaigns of this type.
constexpr int kRelayCampaignType = 2;
}  // namespace

void CSmtprCmdXcmpn::Execute(CSmtprSession& session, CSmtprRequest& request,
                             CSmtprReply& reply) const {
    // Only these exact sub-words are handled. Any other sub-word, an empty one included, gets 500,
    // and the logged line carries the argument as well.
    const std::string& subWord = request.SubWord();
    if (subWord == "LIST") return List(session, reply);
    if (subWord == "CREATE") return Create(session, request, reply);
    reply.Set(500);
    ActivityOf(session).Write(LogSource::kSession, LogCode::kExtensionFailed,
                              "%s,XCMPN command failed(%s %s).\r\n", session.Id(), subWord.c_str(),
                              request.Argument().c_str());
}

std::string CSmtprCmdXcmpn::ListRow(const std::string& campaignId, const std::string& name) {
    std::string utf16;
    // An empty name skips the conversion. A failed conversion clears the partial output, so the
    // row carries an empty encoded name rather than broken bytes.
    if (!name.empty() && !platform::ConvertCharset(name, "UTF-8", "UTF-16LE", utf16)) utf16.clear();
    // Base64 gives 4 characters per started group of 3 bytes, plus one byte for a terminator.
    // Example: name "Ab" is 4 UTF-16LE bytes, so (4+2)/3*4+1 = 9, and the encoder uses 8 of them.
    std::vector<char> encoded((utf16.size() + 2) / 3 * 4 + 1);
    size_t length = 0;
    Base64Encode(reinterpret_cast<const unsigned char*>(utf16.data()), utf16.size(), encoded.data(),
                 encoded.size(), &length);
    return campaignId + " " + std::string(encoded.data(), length);
}

bool CSmtprCmdXcmpn::DecodeName(const std::string& encoded, std::string& name) {
    name.clear();
    // Only complete groups are decoded: a text that is not whole groups is no base64.
    if (encoded.size() % 4 != 0) return false;
    unsigned char decoded[kMaxDecodedName + 1];
    size_t count = 0;
    if (!Base64Decode(encoded.c_str(), encoded.size(), decoded, sizeof decoded, &count))
        return false;
    // An odd byte count cannot be whole UTF-16 code units. Example: "QQ==" decodes to 1 byte and
    // is refused. An empty encoded text passes every check and yields an empty name.
    if (count % 2 != 0) return false;
    if (count == 0) return true;
    return platform::ConvertCharset(std::string_view(reinterpret_cast<char*>(decoded), count),
                                    "UTF-16LE", "UTF-8", name);
}

// The whole list goes out, however long: every row its own "250-" line, then "250 END".
void CSmtprCmdXcmpn::List(CSmtprSession& session, CSmtprReply& reply) const {
    std::string text;
    // Without a database the list is empty but is still answered with "250 END".
    if (CDbAccess* db = session.db) {
        try {
            db->Open();
            RecordsetPtr rows = db->CampaignSelectByType2(kRelayCampaignType);
            for (; rows && !rows->IsEOF(); rows->MoveNext()) {
                // The separator goes only between rows, giving "row1\r\n250-row2" and then the
                // closing "\r\n250 END".
                if (!text.empty()) text += "\r\n250-";
                text += ListRow(rows->GetString("c_id"), rows->GetString("c_name"));
            }
            if (rows) rows->Close();
            db->Close();
        } catch (const CDbError& error) {
            SysErrOf(session).LogComError("CSmtprCmdXcmpn::List", error);
            db->Close();
        }
    }
    text += "\r\n250 END";
    reply.SetMultiline(250, text);
    ActivityOf(session).Write(LogSource::kSession, LogCode::kInfo, "%s,%s\r\n", session.Id(),
                              "XCMPN LIST command successful.");
}

void CSmtprCmdXcmpn::Create(CSmtprSession& session, CSmtprRequest& request,
                            CSmtprReply& reply) const {
    const std::string& argument = request.Argument();
    // Every refusal of CREATE is a 501 with the raw argument logged, whether the syntax was bad or
    // the database failed.
    auto fail = [&] {
        reply.Set(501);
        ActivityOf(session).Write(LogSource::kSession, LogCode::kExtensionFailed,
                                  "%s,XCMPN CREATE command failed(%s).\r\n", session.Id(),
                                  argument.c_str());
    };
    std::vector<std::string> tokens;
    std::string name;
    // tokens[1] is read only after the split succeeded, because || stops at the first failure.
    if (!SplitExtensionTokens(argument, {kMaxCampaignId, kMaxEncodedName}, tokens) ||
        !DecodeName(tokens[1], name))
        return fail();
    // campaignNo stays 0 unless CreateRelayCampaign sets it. A missing database or a thrown error
    // therefore ends in the 501 below.
    int campaignNo = 0;
    if (CDbAccess* db = session.db) {
        try {
            db->Open();
            db->CreateRelayCampaign(tokens[0], kParentId, name, "", campaignNo);
            db->CreateSendLogTable(campaignNo);
            db->Close();
        } catch (const CDbError& error) {
            SysErrOf(session).LogComError("CSmtprCmdXcmpn::Create", error);
            db->Close();
        }
    }
    if (campaignNo < 1) return fail();
    reply.Set(250);
}

}  // namespace SmtpCommand
