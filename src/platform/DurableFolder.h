#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// A folder that takes whole files, each under a name of its own: a file appears there complete
// and flushed to the disk, or not at all. Files are written unnamed (O_TMPFILE) and linked in
// once flushed, so a reader never sees a partial file and no second folder is locked on the
// way; where the file system cannot make unnamed files, they are written in the staging
// folder and renamed. Writers on several threads share one object, and with it the folder's
// flushes: one flush makes the entries of every file linked before it durable.
class CDurableFolder {
public:
    CDurableFolder() = default;
    ~CDurableFolder();
    CDurableFolder(const CDurableFolder&) = delete;
    CDurableFolder& operator=(const CDurableFolder&) = delete;

    // Opens folder, which must exist, as must stagingFolder on the same file system; 0 (also
    // when it was open already) or the errno value.
    int Open(const std::string& folder, const std::string& stagingFolder);
    bool IsOpen() const { return m_fd.load() >= 0; }
    // Writes the parts, in order, as the new file name (a plain name without '/', not yet in
    // the folder); 0 once it is there and on the disk, else the errno value and nothing left.
    int AddFile(const std::string& name, const std::vector<std::string_view>& parts,
                unsigned mode = 0640);

private:
    int AddUnnamed(const std::string& name, const std::vector<std::string_view>& parts,
                   unsigned mode);
    int AddStaged(const std::string& name, const std::vector<std::string_view>& parts,
                  unsigned mode);

    int FlushFolder();

    std::atomic<int> m_fd{-1};
    std::string m_staging;  // set once, before m_fd
    std::atomic<bool> m_unnamedFiles{true};
    // The folder's flushes: numbered as they start; a file waits for one that started after
    // its link, and fails when any flush from that one on failed.
    std::mutex m_lock;
    std::condition_variable m_flushEnded;
    bool m_flushing = false;
    uint64_t m_flushesStarted = 0;
    uint64_t m_flushesEnded = 0;
    uint64_t m_lastFailedFlush = 0;
    int m_lastFlushError = 0;
};

}  // namespace platform
