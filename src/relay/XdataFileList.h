#pragma once
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "platform/LocalTime.h"

class CDbAccess;
class CMailRelayQueue;

// The uploaded XDATA files waiting to be released and unpacked into queued mail.
// Each file is a run of records: a 524-byte header (sender and recipient as UTF-16LE,
// message size, compressed size) followed by the message as one zlib stream.
class CXdataFileList {
public:
    static constexpr size_t kHeaderSize = 524;
    static constexpr size_t kAddressBytes = 258;
    static constexpr double kMaxUnreleasedAge = 1.0 / 12;  // 2 hours, in days
    static constexpr size_t kMaxKey = 40;

    static CXdataFileList* GetInstance();
    // Deletes the files of every entry, released or not.
    static void DestroyInstance();

    explicit CXdataFileList(platform::LocalClock clock = platform::NowLocal);
    ~CXdataFileList();
    CXdataFileList(const CXdataFileList&) = delete;
    CXdataFileList& operator=(const CXdataFileList&) = delete;

    void Add(const std::string& transferKey, const std::string& filePath);
    // Releases every file uploaded under the key (letter case ignored).
    void MarkComplete(const std::string& transferKey);
    // Looks at the first entry: an unreleased one goes to the back (or, 2 hours old, is
    // deleted); a released one is unpacked into the queue and deleted. True when a file
    // was unpacked.
    bool ProcessOne(CDbAccess& db, CMailRelayQueue& queue);
    size_t Size() const;

    // Unpacks one file into relay messages pushed to the queue; the number pushed.
    static size_t ProcessFile(const std::string& path, CDbAccess& db, CMailRelayQueue& queue);

private:
    struct Entry {
        std::string transferKey;
        std::string filePath;
        bool complete = false;
        double timeAdded = 0.0;
    };

    mutable std::mutex m_lock;
    std::deque<Entry> m_entries;
    platform::LocalClock m_clock;
};
