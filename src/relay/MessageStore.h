#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "platform/AppendFile.h"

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

    // logContext names the operation in the system error log of logs, e.g.
    // relaylog::kWriteMessage.
    CMessageStore(CServiceLogs& logs, std::string campaignsFolder, std::string logContext);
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
    void LogSysError(const char* stage, int error);

    CServiceLogs& m_logs;
    std::string m_campaignsFolder;
    std::string m_logContext;
    std::map<std::string, std::unique_ptr<Store>> m_stores;
};

// Reads one record back exactly as the sender program does: Length bytes at Position,
// inflated into MsgSize bytes.
class CMessageStoreReader {
public:
    // True when the record inflates to exactly size bytes; otherwise error says why.
    static bool ReadRecord(const std::string& storePath, int64_t position, uint32_t length,
                           uint32_t size, std::string& message, std::string& error);
};
