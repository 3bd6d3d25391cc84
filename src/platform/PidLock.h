#pragma once
#include <optional>
#include <string>

namespace platform {

// A file that holds the process id of the one process that may use a folder, locked
// (flock) for as long as that process holds it. The lock goes with the process, however
// it ends, so a file left behind never blocks the next start.
class CPidLock {
public:
    CPidLock() = default;
    ~CPidLock();
    CPidLock(const CPidLock&) = delete;
    CPidLock& operator=(const CPidLock&) = delete;

    // 0 when this process holds the lock now (and the file names it), EWOULDBLOCK when
    // another process holds it, else the errno value of the failure.
    int Acquire(const std::string& path);
    void Release();
    // Replaces the lines after the process id (what the holder wants others to know).
    void SetDetails(const std::string& details);

    struct HolderInfo {
        long pid = 0;
        std::string details;
    };
    // The process id (and details) in the file while some process holds its lock; none
    // when no process holds it (or the file cannot be read).
    static std::optional<HolderInfo> Holder(const std::string& path);

private:
    int Write(const std::string& details);

    int m_fd = -1;
};

}  // namespace platform
