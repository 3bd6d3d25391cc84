#include "relay/DbMailRelay.h"

#include <new>
#include <optional>

#include "campaign/CampaignId.h"
#include "db/DbAccess.h"
#include "db/RejectedMail.h"
#include "db/SendMessageRows.h"
#include "log/ServiceLogs.h"
#include "metrics/Counters.h"
#include "mime/address/SplitAddress.h"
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

// Text of a row (a schedule, a header name in the composer's error) inside a reason: control
// characters become "?", so that the reason is one line in the log and in the reject table.
std::string Printable(std::string text) {
    for (char& c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7F) c = '?';
    }
    return text;
}

// At most the first bytes of text, cut between UTF-8 characters.
std::string Prefix(const std::string& text, size_t bytes) {
    if (text.size() <= bytes) return text;
    while (bytes > 0 && (static_cast<unsigned char>(text[bytes]) & 0xC0) == 0x80) --bytes;
    return text.substr(0, bytes);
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

// A row that can never be queued, and why: it moves to the reject table.
struct CDbMailRelay::Refusal {
    int64_t no;
    std::string reason;
};

// The composed messages of a batch waiting to be stored, and the rows refused.
struct CDbMailRelay::Pending {
    std::vector<std::unique_ptr<CMailRelay>> messages;  // in the writer's hands
    std::vector<Refusal> refused;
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
                           CCounter* storesRecreated, CCounter* rowsRefused) {
    if (dbVersion < kMinDbVersion) return false;
    CDbMailRelay relay(logs, campaigns, campaignsFolder, true, QueueReferencedEnd(db.Target()),
                       storesRecreated);
    relay.CountRefusalsIn(rowsRefused);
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
    row.no = rows.GetInt64("sm_no");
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
    // A schedule that is no date in range refuses the row: read any other way it would
    // send the mail at once or never.
    if (!rows.IsNull("sm_schedule") && !rows.GetOleDate("sm_schedule", row.schedule))
        row.refusal = "the schedule is not a date: " + Prefix(rows.GetString("sm_schedule"), 64);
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

CCampaignCache::Lookup CDbMailRelay::ResolveCampaign(CDbAccess& db,
                                                     const std::string& rowCampaignId,
                                                     std::string& campaignId, int& campaignNo) {
    // Mail that names no campaign, or one that is not a relay campaign, is queued under the
    // fixed campaign rather than refused; a lookup that failed decides nothing.
    campaignId = campaign::kNoCampaignId;
    campaignNo = 0;
    if (rowCampaignId.empty()) return CCampaignCache::Lookup::kAbsent;
    int number = 0, type = 0;
    const CCampaignCache::Lookup found = m_campaigns.Find(db, rowCampaignId, number, type);
    if (found != CCampaignCache::Lookup::kFound || type != CMailRelay::kRelayCampaignType)
        return found;
    // The campaign's own braced form names its store folder.
    const std::string normalised = campaign::NormaliseCampaignId(rowCampaignId);
    if (normalised.empty()) return CCampaignCache::Lookup::kAbsent;
    campaignId = normalised;
    campaignNo = number;
    return found;
}

std::string CDbMailRelay::RefusalOf(const Row& row) {
    if (!row.refusal.empty()) return row.refusal;
    std::string reason;
    if (!mime::IsSingleMailbox(row.toAddr, reason)) return "the recipient address: " + reason;
    if (!mime::IsSingleMailbox(row.fromAddr, reason)) return "the sender address: " + reason;
    return {};
}

CDbMailRelay::Outcome CDbMailRelay::Prepare(CDbAccess& db, const Row& row,
                                            std::unique_ptr<CMailRelay>& relay,
                                            std::string& reason) {
    std::string message;
    std::vector<std::string> warnings;
    reason = RefusalOf(row);
    if (reason.empty()) Compose(row, message, reason, &warnings);
    for (const std::string& warning : warnings)
        m_logs.Activity().Write(LogSource::kSession, LogCode::kInfo, "Submitted mail %lld: %s.\r\n",
                                static_cast<long long>(row.no), warning.c_str());
    if (!reason.empty()) {
        reason = Printable(std::move(reason));
        // The row moves to the reject table; this line tells the operator why its mail went
        // nowhere.
        m_logs.Activity().Write(LogSource::kSession, LogCode::kFailure,
                                "Submitted mail %lld cannot be queued(%s).\r\n",
                                static_cast<long long>(row.no), reason.c_str());
        return Outcome::kRefuse;
    }
    std::string campaignId;
    int campaignNo = 0;
    if (ResolveCampaign(db, row.campaignId, campaignId, campaignNo) ==
        CCampaignCache::Lookup::kFailed) {
        // Queued now it would go under the wrong campaign for good; like a row whose record
        // cannot be stored it waits in the table for the next pass.
        m_logs.Activity().Write(LogSource::kSession, LogCode::kFailure,
                                "Submitted mail %lld waits for the next pass(its campaign could "
                                "not be looked up).\r\n",
                                static_cast<long long>(row.no));
        return Outcome::kWait;
    }
    relay = std::make_unique<CMailRelay>(m_logs);
    relay->InitializeComposed(row.fromAddr, row.toAddr, campaignId, campaignNo, row.messageId,
                              row.schedule, std::move(message));
    return Outcome::kQueue;
}

bool CDbMailRelay::Commit(CDbAccess& db, Pending& pending, CRecordWriter& writer) {
    // Messages whose record could not be written or flushed were told so and keep their
    // rows.
    StoredBatch stored;
    std::vector<int64_t> storedNumbers;
    writer.TakeChunk(stored, storedNumbers);
    bool allLeft = stored.messages.size() == pending.messages.size();
    if (stored.messages.empty() && pending.refused.empty()) {
        pending = Pending();
        return allLeft;
    }
    // A queued row must be deleted by this very transaction; a refused one moves to the
    // reject table in it (or is gone already).
    const auto moving = [](const std::vector<int64_t>& queued,
                           const std::vector<Refusal>& refused) {
        return [&queued, &refused](CDbAccess& d) {
            for (int64_t no : queued) DeleteQueuedSendMessage(d, no);
            for (const Refusal& refusal : refused) RejectSendMessage(d, refusal.no, refusal.reason);
        };
    };
    const std::vector<int64_t> noNumbers;
    const std::vector<Refusal> noRefusals;
    const auto countRefused = [this](size_t count) {
        if (m_rowsRefused) m_rowsRefused->Add(count);
    };
    if (CommitRowsTogether(m_logs, db, stored, moving(storedNumbers, pending.refused),
                           kRelayContext)) {
        countRefused(pending.refused.size());
    } else {
        // One by one, so that one bad row does not keep its neighbours in the table.
        for (size_t i = 0; i < stored.messages.size(); ++i) {
            StoredBatch one;
            one.messages = {stored.messages[i]};
            one.locators = {stored.locators[i]};
            const std::vector<int64_t> number{storedNumbers[i]};
            if (!CommitRowsTogether(m_logs, db, one, moving(number, noRefusals), kRelayContext)) {
                stored.messages[i]->LogFailed();
                allLeft = false;
            }
        }
        for (const Refusal& refusal : pending.refused) {
            const std::vector<Refusal> one{refusal};
            if (CommitRowsTogether(m_logs, db, StoredBatch(), moving(noNumbers, one),
                                   kDeleteContext))
                countRefused(1);
            else
                allLeft = false;
        }
    }
    pending = Pending();
    return allLeft;
}

bool CDbMailRelay::HandOver(CDbAccess& db, Chunks& chunks, CRecordWriter& writer) {
    if (chunks.composing.messages.empty() && chunks.composing.refused.empty()) return true;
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
            std::unique_ptr<CMailRelay> message;
            std::string reason;
            switch (Prepare(db, row, message, reason)) {
                case Outcome::kQueue:
                    composing.bytes += message->GetDataLength();
                    composing.messages.push_back(std::move(message));
                    writer.Add(composing.messages.back().get(), row.no);
                    break;
                case Outcome::kRefuse:
                    composing.refused.push_back({row.no, std::move(reason)});
                    break;
                case Outcome::kWait:
                    allLeft = false;
                    break;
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
