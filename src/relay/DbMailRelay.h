#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "relay/CampaignCache.h"
#include "relay/MessageStore.h"

class CDbAccess;
class CDbRecordset;
class CMailRelay;
class CRecordWriter;
class CServiceLogs;

// Mail that applications submit as rows of the submission table (SendMessage). Each row is
// composed into a message, stored in its campaign's store and queued through the one
// store-and-rows path; the row is deleted in the transaction that commits its queue row, so
// a row is never queued twice and never lost. A row whose record or queue row cannot be
// written, or whose campaign cannot be looked up now, stays in the table for a later pass.
// A row that can never be queued (an address that is not one mailbox, a schedule that is
// no date, a message the composer refuses) moves to the reject table with the reason and
// leaves no record in the store. One object serves one pass of the relay worker.
class CDbMailRelay {
public:
    // Schema version from which the submission table is read.
    static constexpr int kMinDbVersion = 401;
    // A batch is stored and committed in chunks of about this many bytes of composed
    // messages: one chunk's rows commit while the next one's records are written and the one
    // after is composed, so at most two chunks are held in memory.
    static constexpr size_t kChunkBytes = 4u * 1024 * 1024;

    // One submitted row, with the defaults of absent values filled in: empty text for NULL,
    // a new "{uuid}" for a message identifier that is empty or no GUID text, "utf-8" for an
    // empty charset, 0.0 for a NULL schedule, no attachment for NULL data. refusal says why a
    // row read as it is cannot be queued (a schedule that is no date).
    struct Row {
        int64_t no = 0;
        std::string refusal;
        std::string campaignId, messageId, fromName, fromAddr, toName, toAddr, subject;
        std::string htmlBody, textBody, charset;
        double schedule = 0.0;
        struct Attachment {
            std::string name;
            std::optional<std::string> data;
        };
        Attachment attachments[2];
        std::string addHeaders[2];
    };

    // Rows naming a campaign are checked against campaigns; failures go to logs.
    // referencedEnd: where a campaign's store made anew begins (see CMessageStore).
    CDbMailRelay(CServiceLogs& logs, CCampaignCache& campaigns, std::string campaignsFolder,
                 bool syncStore = true, CMessageStore::ReferencedEnd referencedEnd = {},
                 CCounter* storesRecreated = nullptr);
    ~CDbMailRelay();
    CDbMailRelay(const CDbMailRelay&) = delete;
    CDbMailRelay& operator=(const CDbMailRelay&) = delete;

    // The relay worker's pass: one batch when the database's schema (dbVersion) takes
    // submitted mail. True when more rows may be waiting (see RelayBatch). rowsRefused counts
    // the rows moved to the reject table.
    static bool RunPass(CDbAccess& db, int dbVersion, CServiceLogs& logs, CCampaignCache& campaigns,
                        const std::string& campaignsFolder, CCounter* storesRecreated = nullptr,
                        CCounter* rowsRefused = nullptr);
    // Where the rows this relay moves to the reject table are counted.
    void CountRefusalsIn(CCounter* rowsRefused) { m_rowsRefused = rowsRefused; }

    // Composes, stores and queues the rows SendMessageSelectTop returns now, in its order.
    // True when the batch had rows and every one of them left the table: the next batch can
    // follow at once. False when the table was empty, a row stayed or the database failed.
    bool RelayBatch(CDbAccess& db);

    static Row ReadRow(const CDbRecordset& rows);
    // The complete message of a row; false with the composer's first error (or why the row
    // cannot be queued) in error. warnings, when given, receives what the composer noted
    // about a good message (a charset replaced by UTF-8).
    static bool Compose(const Row& row, std::string& message, std::string& error,
                        std::vector<std::string>* warnings = nullptr);
    // "Name: value" -> name and value, the value starting two characters after the colon;
    // false when the text yields no name or no value.
    static bool SplitAddedHeader(const std::string& text, std::string& name, std::string& value);
    // "<uuid@kovaziruzo4>" for a GUID message identifier (braces dropped, letter case kept);
    // anything else gets a new UUID there, so that no two messages share one.
    static std::string MessageIdHeader(const std::string& messageId);

    // Why the row cannot be queued before it is composed (its schedule, its addresses),
    // empty when it can.
    static std::string RefusalOf(const Row& row);

private:
    struct Refusal;
    struct Pending;
    enum class Outcome { kQueue, kRefuse, kWait };
    // The row as a message ready to store (kQueue), refused with the reason (kRefuse,
    // logged), or left for the next pass (kWait).
    Outcome Prepare(CDbAccess& db, const Row& row, std::unique_ptr<CMailRelay>& relay,
                    std::string& reason);
    CCampaignCache::Lookup ResolveCampaign(CDbAccess& db, const std::string& rowCampaignId,
                                           std::string& campaignId, int& campaignNo);
    struct Chunks;
    // Takes the writer's oldest chunk (pending's messages written and flushed) and commits
    // their rows with the deletes; true when every row of pending left the table.
    bool Commit(CDbAccess& db, Pending& pending, CRecordWriter& writer);
    // Ends the chunk being composed and commits the one before it.
    bool HandOver(CDbAccess& db, Chunks& chunks, CRecordWriter& writer);
    // Commits the chunk the writer has in hand, if any.
    bool CommitWritten(CDbAccess& db, Chunks& chunks, CRecordWriter& writer);

    CServiceLogs& m_logs;
    CCampaignCache& m_campaigns;
    CMessageStore m_store;
    bool m_syncStore;
    CCounter* m_rowsRefused = nullptr;
};
