#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "db/DbTarget.h"
#include "platform/AppendFile.h"

class CCounter;
class CServiceLogs;

// Where one message lies in its campaign's "messages.mqe": the queue row keeps this triple.
struct CQueueLocator {
    int64_t position = 0;  // offset of the record's first byte
    uint32_t length = 0;   // compressed bytes of the record
    uint32_t size = 0;     // bytes of the message
};

// Writer of the campaign message stores: one zlib stream per message appended to
// "<campaigns folder>/<campaign identifier>/messages.mqe". The files stay open until
// CloseFiles, so a drain of many messages opens each store once; Sync makes the
// records written so far durable before their queue rows are committed.
class CMessageStore {
public:
    static constexpr const char* kFileName = "messages.mqe";
    static constexpr size_t kMaxPath = 260;

    // Where a store that has to be made anew must begin: the end of the furthest record
    // that a queue row of the campaign still points at (0 when none does); nullopt when
    // that cannot be known now (the database does not answer).
    using ReferencedEnd = std::function<std::optional<int64_t>(const std::string& campaignId)>;

    // logContext names the operation in the system error log of logs, e.g.
    // relaylog::kWriteMessage. Without referencedEnd a store made anew begins at 0: only
    // for writers whose campaigns have no queue rows yet (tests, tools). recreated (optional)
    // counts the stores made anew while queue rows still pointed into a lost one.
    CMessageStore(CServiceLogs& logs, std::string campaignsFolder, std::string logContext,
                  ReferencedEnd referencedEnd = {}, CCounter* recreated = nullptr);
    ~CMessageStore();
    CMessageStore(const CMessageStore&) = delete;
    CMessageStore& operator=(const CMessageStore&) = delete;

    // Compresses and appends one message. 1 on success, 0 on any failure (logged).
    // length is set once compression succeeded, position once the record is written.
    int WriteMessage(const std::string& campaignId, const char* data, size_t dataLength,
                     int64_t& position, uint32_t& length);
    // Flushes every store appended to since the last Sync; false when one failed (logged).
    bool Sync();
    void CloseFiles();

    // "<campaigns folder>/<campaign identifier>/messages.mqe", empty when the identifier
    // is not a campaign folder name or the path is too long.
    static std::string StorePath(const std::string& campaignsFolder, const std::string& campaignId);

private:
    struct Store {
        platform::CAppendFile file;
        bool dirty = false;
    };
    Store* OpenStore(const std::string& campaignId);
    int OpenOrCreate(const std::string& campaignId, const std::string& path,
                     platform::CAppendFile& file);
    void LogSysError(const char* stage, int error);
    void ReportStoreLost(const std::string& path, int64_t start);

    CServiceLogs& m_logs;
    std::string m_campaignsFolder;
    std::string m_logContext;
    ReferencedEnd m_referencedEnd;
    CCounter* m_recreated = nullptr;
    std::map<std::string, std::unique_ptr<Store>> m_stores;
};

// The ReferencedEnd of the queue rows in a database: one query per store made anew.
CMessageStore::ReferencedEnd QueueReferencedEnd(CDbTarget database);

// Reads one record back exactly as the sender program does: Length bytes at Position,
// inflated into MsgSize bytes.
class CMessageStoreReader {
public:
    enum class Status {
        Ok,
        // The bytes at the row's place are not its record: no store, a record that lies
        // beyond the store's end, or bytes that are not exactly one zlib stream of Length
        // bytes inflating to MsgSize bytes (zeros of a store made anew, another record).
        // Such a row can never be delivered.
        Lost,
        // The store could not be read now (an I/O error, no descriptor left).
        Unreadable,
    };
    // Ok with the message, or why not in error.
    static Status Read(const std::string& storePath, int64_t position, uint32_t length,
                       uint32_t size, std::string& message, std::string& error);
    // True when Read gives Ok.
    static bool ReadRecord(const std::string& storePath, int64_t position, uint32_t length,
                           uint32_t size, std::string& message, std::string& error);
    // Ok when record is exactly one zlib stream, all of it, that inflates to exactly size
    // bytes (then in message; zlib's checksum guards the content); otherwise error says how
    // it differs.
    static Status Inflate(const std::string& record, uint32_t size, std::string& message,
                          std::string& error);
};
