#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/LocalTime.h"
#include "relay/XdataRecord.h"

class CCampaignCache;
class CCounter;
class CDbAccess;
class CMailRelay;
class CRefusalCounts;
class CServiceLogs;
class CServiceSettings;

// The uploaded XDATA batch files waiting to be released and queued. An accepted upload is a
// file "{GUID}.xdat" in the temporary folder with a side file "{GUID}.xkey" that holds its
// transfer key, whether it is released and when it came: both survive a stop and a crash,
// and Restore takes them back at start. How far a file is queued is committed with the
// queue rows of its records (XdataProgress), so every record is queued exactly once.
class CXdataFileList {
public:
    static constexpr size_t kHeaderSize = xdata::kHeaderSize;
    static constexpr size_t kAddressBytes = xdata::kAddressBytes;
    static constexpr double kMaxUnreleasedAge = 1.0 / 12;  // 2 hours, in days
    static constexpr size_t kMaxKey = 40;

    // The records become messages checked against campaigns and no larger than the
    // settings' MaxMessageSize at the time; failures go to logs.
    CXdataFileList(CServiceLogs& logs, const CServiceSettings& settings, CCampaignCache& campaigns,
                   platform::LocalClock clock = platform::NowLocal);
    // Forgets the entries; their files stay for the next start.
    ~CXdataFileList();
    CXdataFileList(const CXdataFileList&) = delete;
    CXdataFileList& operator=(const CXdataFileList&) = delete;

    // Lists an uploaded file, already flushed to the disk, under its transfer key, after
    // its side file is on the disk too. 0, or the errno value (nothing listed).
    int Accept(const std::string& transferKey, const std::string& filePath);
    // Lists a file without a side file (it does not outlive the process).
    void Add(const std::string& transferKey, const std::string& filePath);
    // Releases every file uploaded under the key (letter case ignored) and records the
    // release in their side files. 0, or the errno value of the first side file that
    // could not be written (the release holds in this process all the same).
    int MarkComplete(const std::string& transferKey);
    // Takes back the accepted uploads of a folder, with their age and release; removes
    // uploads cut off before they were accepted and side files without their batch.
    // Returns the number of files listed.
    size_t Restore(const std::string& folder);

    // Deletes unreleased files 2 hours old and queues the first released file, wholly:
    // its records are stored and their rows committed, batch by batch, then it is deleted.
    // True when a file was queued; false when none is released, or when the database or
    // the store failed (the file stays listed and continues where it stopped next time).
    // stopRequested is asked between batches (the caller may do other work there): true
    // ends the pass early, the file staying listed.
    // storesRecreated (optional) counts stores made anew while rows pointed into lost ones.
    bool ProcessOne(CDbAccess& db, const std::string& campaignsFolder, bool syncStore = true,
                    const std::function<bool()>& stopRequested = {},
                    CCounter* storesRecreated = nullptr);
    // Where the records refused for good (kept in the reject table) are counted by reason.
    void CountRefusalsIn(CRefusalCounts* counts) { m_refusalCounts = counts; }
    size_t Size() const;
    size_t ReleasedCount() const;
    // True once after MarkComplete released a file: the worker queues it at once instead
    // of at its next cycle.
    bool TakeNewRelease() { return m_newRelease.exchange(false); }

    // Queues the records of one file from where its progress says; true when it is done.
    bool QueueFile(const std::string& path, CDbAccess& db, const std::string& campaignsFolder,
                   bool syncStore, const std::function<bool()>& stopRequested = {},
                   CCounter* storesRecreated = nullptr);
    // A record as a relay message of its one recipient; null for a record that is skipped
    // (an invalid address is logged; one that does not inflate or has no valid header is not).
    std::unique_ptr<CMailRelay> MessageOf(const xdata::Record& record, CDbAccess& db,
                                          uint32_t maxMessage, std::vector<char>& buffer);
    // The same, with why a skipped record is refused (its reason in the reject table).
    std::unique_ptr<CMailRelay> MessageOf(const xdata::Record& record, CDbAccess& db,
                                          uint32_t maxMessage, std::vector<char>& buffer,
                                          std::string& reason);
    // A refused record of a batch file: where it begins and why.
    struct RefusedRecord {
        uint64_t start;
        std::string reason;
    };
    // The side file of an upload: ".xdat" replaced by ".xkey".
    static std::string SideFilePath(const std::string& filePath);

private:
    struct Entry {
        std::string transferKey;
        std::string filePath;
        bool complete = false;
        double timeAdded = 0.0;
        bool durable = false;  // has a side file
    };
    static int WriteSideFile(const Entry& entry);
    static void RemoveUpload(const Entry& entry);

    CServiceLogs& m_logs;
    const CServiceSettings& m_settings;
    CCampaignCache& m_campaigns;
    mutable std::mutex m_lock;
    std::deque<Entry> m_entries;
    platform::LocalClock m_clock;
    std::atomic<bool> m_newRelease{false};
    CRefusalCounts* m_refusalCounts = nullptr;
};
