#include "relay/XdataFileList.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "config/ServiceFolders.h"
#include "config/ServiceSettings.h"
#include "db/DbAccess.h"
#include "db/DbErrorCodes.h"
#include "db/RejectedMail.h"
#include "log/ServiceLogs.h"
#include "metrics/ServiceMetrics.h"
#include "mime/address/SplitAddress.h"
#include "platform/CodePage.h"
#include "platform/DurableFile.h"
#include "platform/ExclusiveFile.h"
#include "platform/TextCase.h"
#include "relay/CampaignCache.h"
#include "relay/MailRelay.h"
#include "relay/MessageStore.h"
#include "relay/QueueBatch.h"
#include "relay/RelayLogContexts.h"

namespace {

// Keys come from the XDATA commands, which bound them at 40 UTF-16 units: up to four bytes
// each here. A side file read back is held to the same bound, cut only between characters.
std::string BoundedKey(const std::string& key) {
    constexpr size_t kMaxKeyBytes = 4 * CXdataFileList::kMaxKey;
    if (key.size() <= kMaxKeyBytes) return key;
    size_t end = kMaxKeyBytes;
    while (end > 0 && (static_cast<unsigned char>(key[end]) & 0xC0) == 0x80) --end;
    return key.substr(0, end);
}

constexpr const char* kLogContext = "CXdataFileList::ProcessOne";
// A batch of records is stored with one flush and its rows committed in one transaction.
constexpr size_t kBatchCount = 4096;
constexpr uint64_t kBatchBytes = 32ull * 1024 * 1024;
constexpr size_t kMaxSideFile = 4096;

std::string FileName(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool EndsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Commits a batch's rows (possibly none) with the file's new progress and notes, in the same
// transaction, the refused records the progress passes that are not noted yet.
class CProgressCommitter {
public:
    CProgressCommitter(CServiceLogs& logs, CDbAccess& db, const std::string& file,
                       const std::vector<CXdataFileList::RefusedRecord>& refused)
        : m_logs(logs), m_db(db), m_file(file), m_refused(refused) {}

    bool Commit(const StoredBatch& stored, uint64_t offset, uint32_t* failureCode = nullptr) {
        size_t upTo = m_noted;
        while (upTo < m_refused.size() && m_refused[upTo].start < offset) ++upTo;
        const bool committed = CommitRowsTogether(
            m_logs, m_db, stored,
            [&](CDbAccess& d) {
                d.XdataProgressSet(m_file, static_cast<int64_t>(offset));
                for (size_t i = m_noted; i < upTo; ++i)
                    RejectXdataRecord(d, m_file, static_cast<int64_t>(m_refused[i].start),
                                      m_refused[i].reason);
            },
            kLogContext, failureCode);
        if (committed) m_noted = upTo;
        return committed;
    }

private:
    CServiceLogs& m_logs;
    CDbAccess& m_db;
    const std::string& m_file;
    const std::vector<CXdataFileList::RefusedRecord>& m_refused;
    size_t m_noted = 0;
};

// Stores one batch and commits its rows with the file's new progress and its refused
// records. A message whose rows are refused alone for a value the queue can never take is
// skipped (logged) as long as the database takes the progress past it; any other failure
// (the database refusing rows for now) gives false: the batch is queued again from the same
// place later, as its client was told it is taken.
bool QueueBatchOf(CServiceLogs& logs, const std::vector<std::unique_ptr<CMailRelay>>& batch,
                  const std::vector<uint64_t>& ends, uint64_t batchEnd, const std::string& file,
                  const std::vector<CXdataFileList::RefusedRecord>& refused, CDbAccess& db,
                  CMessageStore& store, bool syncStore) {
    std::vector<CMailRelay*> messages;
    for (const auto& message : batch) messages.push_back(message.get());
    StoredBatch stored = StoreRecords(store, messages, syncStore);
    // A record that is not on the disk must not be counted as queued.
    if (stored.messages.size() != messages.size()) return false;
    CProgressCommitter committer(logs, db, file, refused);
    if (committer.Commit(stored, batchEnd)) return true;
    for (size_t i = 0; i < stored.messages.size(); ++i) {
        StoredBatch one;
        one.messages = {stored.messages[i]};
        one.locators = {stored.locators[i]};
        uint32_t failure = 0;
        if (committer.Commit(one, ends[i], &failure)) continue;
        if (failure != dbcode::kInvalidArg && failure != dbcode::kTypeMismatch) return false;
        if (!committer.Commit(StoredBatch(), ends[i])) return false;
        stored.messages[i]->LogFailed();
    }
    return committer.Commit(StoredBatch(), batchEnd);
}

// "unknown campaign: 2, no recipient: 1", the reasons in the order of their first record.
std::string CountsByReason(const std::vector<CXdataFileList::RefusedRecord>& refused) {
    std::vector<std::pair<std::string, size_t>> counts;
    for (const auto& record : refused) {
        auto it = std::find_if(counts.begin(), counts.end(),
                               [&](const auto& c) { return c.first == record.reason; });
        if (it == counts.end())
            counts.emplace_back(record.reason, 1);
        else
            ++it->second;
    }
    std::string text;
    for (const auto& [reason, count] : counts)
        text += (text.empty() ? "" : ", ") + reason + ": " + std::to_string(count);
    return text;
}

}  // namespace

std::unique_ptr<CMailRelay> CXdataFileList::MessageOf(const xdata::Record& record, CDbAccess& db,
                                                      uint32_t maxMessage,
                                                      std::vector<char>& buffer) {
    std::string reason;
    return MessageOf(record, db, maxMessage, buffer, reason);
}

std::unique_ptr<CMailRelay> CXdataFileList::MessageOf(const xdata::Record& record, CDbAccess& db,
                                                      uint32_t maxMessage,
                                                      std::vector<char>& buffer,
                                                      std::string& reason) {
    std::string local, domain, recipient;
    if (!mime::SplitAddress(record.recipient, local, domain) ||
        !mime::JoinAddress(local, domain, recipient)) {
        m_logs.Activity().Write(LogSource::kSession, LogCode::kInfo,
                                "Invalid email address(%s).\r\n", record.recipient.c_str());
        reason = record.recipient.empty() ? "no recipient" : "invalid recipient address";
        return nullptr;
    }
    size_t length = 0;
    if (!xdata::InflateRecord(record, maxMessage, buffer, length)) {
        reason = "record does not inflate";
        return nullptr;
    }
    auto message = std::make_unique<CMailRelay>(m_logs);
    const int result = message->InitializeMessage({m_campaigns, &db}, record.sender, recipient,
                                                  buffer.data(), length);
    if (result == CMailRelay::kInvalidAddress)
        m_logs.Activity().Write(LogSource::kSession, LogCode::kInfo,
                                "Invalid email address(%s).\r\n", record.sender.c_str());
    switch (result) {
        case CMailRelay::kReady:
            return message;
        case CMailRelay::kInvalidAddress:
            reason = record.sender.empty() ? "no sender" : "invalid sender address";
            break;
        case CMailRelay::kUnknownCampaign: {
            // Only a campaign the database says is absent is unknown: after a look-up that
            // failed (or one that finds it now) the record waits, without a reason.
            int cno = 0, type = 0;
            if (m_campaigns.Find(db, message->GetCampaignId(), cno, type) ==
                CCampaignCache::Lookup::kAbsent)
                reason = "unknown campaign";
            break;
        }
        case CMailRelay::kWrongCampaignType:
            reason = "not a relay campaign";
            break;
        case CMailRelay::kInvalidHeader:
            reason = "invalid message header";
            break;
        default:
            reason = "cannot be prepared (" + std::to_string(result) + ")";
            break;
    }
    return nullptr;
}

CXdataFileList::CXdataFileList(CServiceLogs& logs, const CServiceSettings& settings,
                               CCampaignCache& campaigns, platform::LocalClock clock)
    : m_logs(logs), m_settings(settings), m_campaigns(campaigns), m_clock(std::move(clock)) {}

// Accepted uploads stay on the disk for the next start: deleting them here would lose
// batches whose clients were told they were accepted.
CXdataFileList::~CXdataFileList() = default;

std::string CXdataFileList::SideFilePath(const std::string& filePath) {
    if (EndsWith(filePath, kXdataFileSuffix))
        return filePath.substr(0, filePath.size() - std::string(kXdataFileSuffix).size()) +
               kXdataSideFileSuffix;
    return filePath + kXdataSideFileSuffix;
}

// "released\ntime added\ntransfer key": the key last, so that it may hold any character.
int CXdataFileList::WriteSideFile(const Entry& entry) {
    char head[64];
    std::snprintf(head, sizeof head, "%d\n%.9f\n", entry.complete ? 1 : 0, entry.timeAdded);
    return platform::ReplaceFileDurably(SideFilePath(entry.filePath), head + entry.transferKey);
}

void CXdataFileList::RemoveUpload(const Entry& entry) {
    // The side file goes first: a batch without one is never taken back.
    if (entry.durable) platform::RemoveFile(SideFilePath(entry.filePath));
    platform::RemoveFile(entry.filePath);
}

int CXdataFileList::Accept(const std::string& transferKey, const std::string& filePath) {
    Entry entry;
    entry.transferKey = BoundedKey(transferKey);
    entry.filePath = filePath;
    entry.timeAdded = platform::ToOleDate(m_clock());
    entry.durable = true;
    if (int error = WriteSideFile(entry)) return error;
    std::lock_guard<std::mutex> lock(m_lock);
    m_entries.push_back(std::move(entry));
    return 0;
}

void CXdataFileList::Add(const std::string& transferKey, const std::string& filePath) {
    Entry entry;
    entry.transferKey = BoundedKey(transferKey);
    entry.filePath = filePath;
    entry.timeAdded = platform::ToOleDate(m_clock());
    std::lock_guard<std::mutex> lock(m_lock);
    m_entries.push_back(std::move(entry));
}

int CXdataFileList::MarkComplete(const std::string& transferKey) {
    int firstError = 0;
    std::lock_guard<std::mutex> lock(m_lock);
    for (auto& entry : m_entries) {
        if (entry.complete || !platform::EqualIgnoringCase(entry.transferKey, transferKey))
            continue;
        entry.complete = true;
        m_newRelease = true;
        if (!entry.durable) continue;
        if (int error = WriteSideFile(entry); error && !firstError) firstError = error;
    }
    return firstError;
}

size_t CXdataFileList::Restore(const std::string& folder) {
    std::vector<Entry> restored;
    for (const std::string& name : platform::ListFilesEndingWith(folder, kXdataSideFileSuffix)) {
        const std::string sidePath = folder + "/" + name;
        Entry entry;
        entry.filePath =
            sidePath.substr(0, sidePath.size() - std::string(kXdataSideFileSuffix).size()) +
            kXdataFileSuffix;
        entry.durable = true;
        std::string text;
        const size_t first = 0;
        bool valid = platform::ReadSmallFile(sidePath, text, kMaxSideFile) == 0 &&
                     platform::FileExists(entry.filePath) == 0;
        const size_t line1 = valid ? text.find('\n', first) : std::string::npos;
        const size_t line2 = line1 == std::string::npos ? line1 : text.find('\n', line1 + 1);
        if (line2 == std::string::npos) {
            platform::RemoveFile(sidePath);
            continue;
        }
        entry.complete = text.compare(0, line1, "1") == 0;
        entry.timeAdded = std::strtod(text.substr(line1 + 1, line2 - line1 - 1).c_str(), nullptr);
        entry.transferKey = BoundedKey(text.substr(line2 + 1));
        restored.push_back(std::move(entry));
    }
    // A batch whose upload never ended has no side file: the client was not told it was taken.
    for (const std::string& name : platform::ListFilesEndingWith(folder, kXdataFileSuffix)) {
        const std::string path = folder + "/" + name;
        if (platform::FileExists(SideFilePath(path)) != 0) platform::RemoveFile(path);
    }
    std::stable_sort(restored.begin(), restored.end(),
                     [](const Entry& a, const Entry& b) { return a.timeAdded < b.timeAdded; });
    std::lock_guard<std::mutex> lock(m_lock);
    for (auto& entry : restored) m_entries.push_back(std::move(entry));
    return restored.size();
}

size_t CXdataFileList::Size() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_entries.size();
}

size_t CXdataFileList::ReleasedCount() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return static_cast<size_t>(std::count_if(m_entries.begin(), m_entries.end(),
                                             [](const Entry& e) { return e.complete; }));
}

bool CXdataFileList::ProcessOne(CDbAccess& db, const std::string& campaignsFolder, bool syncStore,
                                const std::function<bool()>& stopRequested,
                                CCounter* storesRecreated) {
    Entry entry;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        const double now = platform::ToOleDate(m_clock());
        for (auto it = m_entries.begin(); it != m_entries.end();) {
            // A millisecond of slack: two hours of OLE date arithmetic may come out a hair short.
            if (!it->complete && now - it->timeAdded >= kMaxUnreleasedAge - 1e-8) {
                RemoveUpload(*it);
                it = m_entries.erase(it);
            } else {
                ++it;
            }
        }
        auto released = std::find_if(m_entries.begin(), m_entries.end(),
                                     [](const Entry& e) { return e.complete; });
        if (released == m_entries.end()) return false;
        entry = std::move(*released);
        m_entries.erase(released);
    }
    if (!QueueFile(entry.filePath, db, campaignsFolder, syncStore, stopRequested,
                   storesRecreated)) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_entries.push_back(std::move(entry));
        return false;
    }
    RemoveUpload(entry);
    try {
        db.Open();
        db.XdataProgressDelete(FileName(entry.filePath));
        db.Close();
    } catch (const CDbError& error) {
        // A progress row of a file that is gone is never read again.
        m_logs.SysErr().LogComError(kLogContext, error);
        db.Close();
    }
    return true;
}

bool CXdataFileList::QueueFile(const std::string& path, CDbAccess& db,
                               const std::string& campaignsFolder, bool syncStore,
                               const std::function<bool()>& stopRequested,
                               CCounter* storesRecreated) {
    const std::string file = FileName(path);
    uint64_t offset = 0;
    try {
        db.Open();
        offset = static_cast<uint64_t>(db.XdataProgressGet(file));
        db.Close();
    } catch (const CDbError& error) {
        m_logs.SysErr().LogComError(kLogContext, error);
        db.Close();
        return false;
    }
    xdata::CRecordReader reader;
    // A file that cannot be opened any more is dropped, as one that was read.
    if (!reader.Open(path, offset)) return true;
    const uint32_t maxMessage = m_settings.Receiver()->Smtp().maxMessageSize;
    CMessageStore store(m_logs, campaignsFolder, relaylog::kWriteMessage,
                        QueueReferencedEnd(db.Target()), storesRecreated);
    xdata::Record record;
    std::vector<char> buffer;
    for (;;) {
        if (stopRequested && stopRequested()) return false;
        std::vector<std::unique_ptr<CMailRelay>> batch;
        std::vector<uint64_t> ends;
        std::vector<RefusedRecord> refused;
        uint64_t batchEnd = offset, bytes = 0;
        bool waits = false;
        while (batch.size() < kBatchCount && bytes < kBatchBytes && reader.Next(record)) {
            const uint64_t start = batchEnd;
            std::string reason;
            auto message = MessageOf(record, db, maxMessage, buffer, reason);
            if (!message && reason.empty()) {
                // The batch is queued up to this record, which is read again next time.
                waits = true;
                break;
            }
            batchEnd = record.end;
            if (!message) refused.push_back({start, std::move(reason)});
            if (message) {
                // The file's name is a new GUID: its record's place names the message for good,
                // so a batch queued again after an interruption is not queued twice.
                message->SetIntakeKey("xdata:" + file + ":" + std::to_string(record.end));
                bytes += message->GetDataLength();
                batch.push_back(std::move(message));
                ends.push_back(record.end);
            }
        }
        if (batchEnd != offset &&
            !QueueBatchOf(m_logs, batch, ends, batchEnd, file, refused, db, store, syncStore))
            return false;
        if (m_refusalCounts)
            for (const RefusedRecord& record : refused) m_refusalCounts->Count(record.reason);
        if (!refused.empty())
            m_logs.Activity().Write(LogSource::kSession, LogCode::kInfo,
                                    "Uploaded batch %s: %zu records refused(%s).\r\n", file.c_str(),
                                    refused.size(), CountsByReason(refused).c_str());
        if (waits) {
            m_logs.Activity().Write(LogSource::kSession, LogCode::kFailure,
                                    "Uploaded batch %s waits for the next pass(a campaign could "
                                    "not be looked up).\r\n",
                                    file.c_str());
            return false;
        }
        if (batchEnd == offset) return true;
        offset = batchEnd;
    }
}
