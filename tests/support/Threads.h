#pragma once
// The threads of this process as the kernel lists them, for tests that must see a thread
// end by itself (a std::thread whose function has returned is gone from the list even
// before it is joined).
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

namespace testsupport {

// The kernel's ids of the threads of this process.
inline std::set<int> ThreadIds() {
    std::set<int> ids;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec))
        ids.insert(std::atoi(entry.path().filename().c_str()));
    return ids;
}

// True once the thread has ended, false when it is still running at the deadline.
inline bool WaitUntilThreadEnded(int tid,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (ThreadIds().count(tid) != 0) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace testsupport
