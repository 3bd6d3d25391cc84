#include "relay/DbMailRelay.h"

#include <new>
#include <optional>

#include "campaign/CampaignId.h"
#include "db/DbAccess.h"
#include "db/SendMessageRows.h"
#include "log/ServiceLogs.h"
#include "mime/charset/Charset.h"
#include "mime/compose/MimeBufferOutput.h"
#include "mime/compose/MimeComposer.h"
#include "platform/Guid.h"
#include "relay/CampaignCache.h"
#include "relay/MailRelay.h"
#include "relay/QueueBatch.h"
#include "relay/RecordWriter.h"

namespace {

constexpr const char* kRelayContext = "CDbMailRelay::Relay";
constexpr const char* kDeleteContext = "CDbMailRelay::DeleteSendMessage";
constexpr const char* kDefaultCharset = "utf-8";
constexpr size_t kFirstOutputCapacity = 2048;
constexpr int kBodyEncodingBase64 = 0;

void CloseQuietly(CDbAccess& db) {
    try {
        db.Close();
    } catch (const CDbError&) {
    }
}

// The length of the UTF-8 character that starts at text[at] (1 for a stray byte).
size_t CharacterLength(const std::string& text, size_t at) {
    size_t end = at + 1;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    return end - at;
}

std::vector<CMimeAttachment> AttachmentsOf(const CDbMailRelay::Row& row) {
    std::vector<CMimeAttachment> attachments;
    for (const auto& attachment : row.attachments) {
        if (attachment.name.empty() || !attachment.data) continue;
        CMimeAttachment item;
        item.displayName = mime::WideFromUtf8(attachment.name);
        item.transferEncoding = CMimeAttachment::kBase64;
        item.disposition = CMimeAttachment::kAttachment;
        // Never null, also for zero bytes: the composer then reads no file.
        item.data = attachment.data->data();
        item.size = attachment.data->size();
        attachments.push_back(std::move(item));
    }
    return attachments;
}

CMimeHeaderList ExtraHeadersOf(const CDbMailRelay::Row& row) {
    CMimeHeaderList headers;
    for (const auto& text : row.addHeaders) {
        std::string name, value;
        if (CDbMailRelay::SplitAddedHeader(text, name, value))
            headers.emplace_back(mime::WideFromUtf8(name), mime::WideFromUtf8(value));
    }
    headers.emplace_back(u"Message-ID",
                         mime::WideFromUtf8(CDbMailRelay::MessageIdHeader(row.messageId)));
    return headers;
}

}  // namespace

// The composed messages of a batch waiting to be stored, and the rows deleted without one.
struct CDbMailRelay::Pending {
    std::vector<std::unique_ptr<CMailRelay>> messages;  // in the writer's hands
    std::vector<int> unqueued;                          // rows that cannot be queued
    size_t bytes = 0;
};

// The chunk being composed and the one whose records the writer has in hand.
struct CDbMailRelay::Chunks {
    Pending composing;
    std::optional<Pending> writing;
};

CDbMailRelay::CDbMailRelay(CServiceLogs& logs, CCampaignCache& campaigns,
                           std::string campaignsFolder, bool syncStore,
                           CMessageStore::ReferencedEnd referencedEnd, CCounter* storesRecreated)
    : m_logs(logs),
      m_campaigns(campaigns),
      m_store(logs, std::move(campaignsFolder), "CDbMailRelay::WriteMessage",
              std::move(referencedEnd), storesRecreated),
      m_syncStore(syncStore) {}

CDbMailRelay::~CDbMailRelay() = default;

bool CDbMailRelay::RunPass(CDbAccess& db, int dbVersion, CServiceLogs& logs,
                           CCampaignCache& campaigns, const std::string& campaignsFolder,
                           CCounter* storesRecreated) {
    if (dbVersion < kMinDbVersion) return false;
    CDbMailRelay relay(logs, campaigns, campaignsFolder, true, QueueReferencedEnd(db.Target()),
                       storesRecreated);
    return relay.RelayBatch(db);
}

bool CDbMailRelay::SplitAddedHeader(const std::string& text, std::string& name,
                                    std::string& value) {
    const size_t colon = text.find(':');
    if (colon == std::string::npos || colon == 0) return false;
    // The value starts after the colon and the one character that follows it, which is
    // normally a space.
    const size_t start = colon + 1;
    if (start >= text.size()) return false;
    name = text.substr(0, colon);
    value = text.substr(start + CharacterLength(text, start));
    return !value.empty();
}

std::string CDbMailRelay::MessageIdHeader(const std::string& messageId) {
    const std::string stripped = campaign::StripBraces(messageId);
    return "<" +
           (platform::IsGuidText(stripped) ? stripped
                                           : campaign::StripBraces(platform::NewBracedGuid())) +
           "@kovaziruzo4>";
}

CDbMailRelay::Row CDbMailRelay::ReadRow(const CDbRecordset& rows) {
    Row row;
    row.no = rows.GetInt("sm_no");
    row.campaignId = rows.GetString("sm_cid");
    row.messageId = rows.GetString("sm_msgid");
    row.fromName = rows.GetString("sm_fromname");
    row.fromAddr = rows.GetString("sm_fromaddr");
    row.toName = rows.GetString("sm_toname");
    row.toAddr = rows.GetString("sm_toaddr");
    row.subject = rows.GetString("sm_subject");
    row.htmlBody = rows.GetString("sm_htmlbody");
    row.textBody = rows.GetString("sm_textbody");
    row.charset = rows.GetString("sm_charset");
    row.schedule = rows.IsNull("sm_schedule") ? 0.0 : rows.GetDouble("sm_schedule");
    const char* const names[2] = {"sm_attach1_name", "sm_attach2_name"};
    const char* const data[2] = {"sm_attach1_data", "sm_attach2_data"};
    for (int i = 0; i < 2; ++i) {
        row.attachments[i].name = rows.GetString(names[i]);
        if (!rows.IsNull(data[i])) row.attachments[i].data = rows.GetString(data[i]);
    }
    row.addHeaders[0] = rows.GetString("sm_addheader1");
    row.addHeaders[1] = rows.GetString("sm_addheader2");
    // The queue row's identifier is a GUID, and the Message-ID is made from it: text that is
    // none gets a new one here, so that both name the same message and no two rows share it.
    if (!platform::IsGuidText(campaign::StripBraces(row.messageId)))
        row.messageId = platform::NewBracedGuid();
    if (row.charset.empty()) row.charset = kDefaultCharset;
    return row;
}

bool CDbMailRelay::Compose(const Row& row, std::string& message, std::string& error,
                           std::vector<std::string>* warnings) {
    namespace prop = mime_property;
    using mime::WideFromUtf8;
    const std::vector<CMimeRecipient> recipients{
        {WideFromUtf8(row.toName), WideFromUtf8(row.toAddr), CMimeRecipient::kTo}};
    CMimeInput properties;
    properties.Set(std::u16string(prop::kFromName), WideFromUtf8(row.fromName));
    properties.Set(std::u16string(prop::kFromAddr), WideFromUtf8(row.fromAddr));
    properties.Set(std::u16string(prop::kSubject), WideFromUtf8(row.subject));
    const bool html = !row.htmlBody.empty();
    if (html) {
        properties.Set(std::u16string(prop::kBodyText), WideFromUtf8(row.htmlBody));
        if (!row.textBody.empty())
            properties.Set(std::u16string(prop::kBodyTextAlter), WideFromUtf8(row.textBody));
    } else {
        properties.Set(std::u16string(prop::kBodyText), WideFromUtf8(row.textBody));
    }
    const std::vector<CMimeAttachment> attachments = AttachmentsOf(row);
    const std::vector<CMimeAttachment> related;
    const CMimeHeaderList headers = ExtraHeadersOf(row);
    CMimeBufferOutput output(kFirstOutputCapacity);
    std::vector<CMimeError> errors;

    CMimeComposer composer;
    composer.SetCharset(WideFromUtf8(row.charset));
    composer.SetInputs(recipients, properties, attachments, related, headers, output, errors);
    composer.SetHtml(html ? 1 : 0);
    composer.SetBodyEncoding(kBodyEncodingBase64);
    composer.SetRecipientLimit(CMimeComposer::kDefaultRecipientLimit);
    if (!composer.Compose() || !errors.empty()) {
        error = errors.empty() ? std::string("the message could not be composed")
                               : mime::ToAnsi(errors.front().message);
        return false;
    }
    message.assign(output.Data(), output.Length());
    if (warnings != nullptr) *warnings = composer.Warnings();
    return true;
}

void CDbMailRelay::ResolveCampaign(CDbAccess& db, const std::string& rowCampaignId,
                                   std::string& campaignId, int& campaignNo) {
    // Mail that names no campaign, or one that is not a relay campaign, is queued under the
    // fixed campaign rather than refused.
    campaignId = campaign::kNoCampaignId;
    campaignNo = 0;
    if (rowCampaignId.empty()) return;
    int number = 0, type = 0;
    if (!m_campaigns.GetCampaingInfo(db, rowCampaignId, number, type) ||
        type != CMailRelay::kRelayCampaignType)
        return;
    // The campaign's own braced form names its store folder.
    const std::string normalised = campaign::NormaliseCampaignId(rowCampaignId);
    if (normalised.empty()) return;
    campaignId = normalised;
    campaignNo = number;
}

std::unique_ptr<CMailRelay> CDbMailRelay::Prepare(CDbAccess& db, const Row& row) {
    std::string message, error;
    std::vector<std::string> warnings;
    // A queue row holds addresses of up to 128 characters: a longer one can never be queued.
    if (!CMailRelay::FitsAddressField(row.fromAddr) || !CMailRelay::FitsAddressField(row.toAddr))
        error = "an address is longer than 128 characters";
    else
        Compose(row, message, error, &warnings);
    for (const std::string& warning : warnings)
        m_logs.Activity().Write(LogSource::kSession, LogCode::kInfo, "Submitted mail %d: %s.\r\n",
                                row.no, warning.c_str());
    if (!error.empty()) {
        // The row is deleted all the same; this line tells the operator why its mail went
        // nowhere.
        m_logs.Activity().Write(LogSource::kSession, LogCode::kFailure,
                                "Submitted mail %d cannot be queued(%s).\r\n", row.no,
                                error.c_str());
        return nullptr;
    }
    std::string campaignId;
    int campaignNo = 0;
    ResolveCampaign(db, row.campaignId, campaignId, campaignNo);
    auto relay = std::make_unique<CMailRelay>(m_logs);
    relay->InitializeComposed(row.fromAddr, row.toAddr, campaignId, campaignNo, row.messageId,
                              row.schedule, std::move(message));
    return relay;
}

bool CDbMailRelay::DeleteUnqueued(CDbAccess& db, int no) {
    try {
        db.Open(60, 300);
        db.SendMessageDelete(no);
        db.Close();
        return true;
    } catch (const CDbError& error) {
        m_logs.SysErr().LogComError(kDeleteContext, error);
        CloseQuietly(db);
        return false;
    }
}

bool CDbMailRelay::Commit(CDbAccess& db, Pending& pending, CRecordWriter& writer) {
    // Messages whose record could not be written or flushed were told so and keep their
    // rows.
    StoredBatch stored;
    std::vector<int> storedNumbers;
    writer.TakeChunk(stored, storedNumbers);
    bool allLeft = stored.messages.size() == pending.messages.size();
    if (stored.messages.empty() && pending.unqueued.empty()) {
        pending = Pending();
        return allLeft;
    }
    // A queued row must be deleted by this very transaction; an unqueued one may be gone.
    const auto deleting = [](const std::vector<int>& queued, const std::vector<int>& unqueued) {
        return [&queued, &unqueued](CDbAccess& d) {
            for (int no : queued) DeleteQueuedSendMessage(d, no);
            for (int no : unqueued) d.SendMessageDelete(no);
        };
    };
    const std::vector<int> none;
    if (!CommitRowsTogether(m_logs, db, stored, deleting(storedNumbers, pending.unqueued),
                            kRelayContext)) {
        // One by one, so that one bad row does not keep its neighbours in the table.
        for (size_t i = 0; i < stored.messages.size(); ++i) {
            StoredBatch one;
            one.messages = {stored.messages[i]};
            one.locators = {stored.locators[i]};
            const std::vector<int> number{storedNumbers[i]};
            if (!CommitRowsTogether(m_logs, db, one, deleting(number, none), kRelayContext)) {
                stored.messages[i]->LogFailed();
                allLeft = false;
            }
        }
        for (int no : pending.unqueued) allLeft = DeleteUnqueued(db, no) && allLeft;
    }
    pending = Pending();
    return allLeft;
}

bool CDbMailRelay::HandOver(CDbAccess& db, Chunks& chunks, CRecordWriter& writer) {
    if (chunks.composing.messages.empty() && chunks.composing.unqueued.empty()) return true;
    writer.EndChunk();
    // The rows of the chunk before commit while the writer writes this one.
    const bool allLeft = CommitWritten(db, chunks, writer);
    chunks.writing = std::move(chunks.composing);
    chunks.composing = Pending();
    return allLeft;
}

bool CDbMailRelay::CommitWritten(CDbAccess& db, Chunks& chunks, CRecordWriter& writer) {
    if (!chunks.writing) return true;
    const bool allLeft = Commit(db, *chunks.writing, writer);
    chunks.writing.reset();
    return allLeft;
}

bool CDbMailRelay::RelayBatch(CDbAccess& db) {
    RecordsetPtr rows;
    try {
        db.Open();
        rows = db.SendMessageSelectTop();
        db.Close();
    } catch (const CDbError& error) {
        m_logs.SysErr().LogComError(kRelayContext, error);
        CloseQuietly(db);
        return false;
    }
    if (!rows) return false;
    Chunks chunks;
    bool allLeft = true;
    // The records of a chunk are written and flushed on the writer's thread while this one
    // composes the next chunk and commits the rows of the chunk before.
    CRecordWriter writer(m_store, m_syncStore);
    try {
        for (; !rows->IsEOF(); rows->MoveNext()) {
            const Row row = ReadRow(*rows);
            Pending& composing = chunks.composing;
            if (auto message = Prepare(db, row)) {
                composing.bytes += message->GetDataLength();
                composing.messages.push_back(std::move(message));
                writer.Add(composing.messages.back().get(), row.no);
            } else {
                composing.unqueued.push_back(row.no);
            }
            if (composing.bytes >= kChunkBytes) allLeft = HandOver(db, chunks, writer) && allLeft;
        }
    } catch (const CDbError& error) {
        // A row that cannot be read ends the pass; it and the rows after it wait.
        m_logs.SysErr().LogComError(kRelayContext, error);
        allLeft = false;
    } catch (const std::bad_alloc&) {
        m_logs.SysErr().WriteText(kRelayContext, "Insufficient system memory.");
        allLeft = false;
    }
    allLeft = HandOver(db, chunks, writer) && allLeft;
    return CommitWritten(db, chunks, writer) && allLeft;
}
