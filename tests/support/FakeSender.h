#pragma once
// Helpers for tests that start the test sender program (tests/programs/fake_sender.cpp)
// and read what it recorded.
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace testsupport {

inline std::string FakeSenderPath() { return std::string(KOVA_BIN_DIR) + "/fake_sender"; }

// A new random braced GUID in upper case, so every test run uses its own stop semaphore.
std::string NewCampaignId();

// One run of the fake sender as it recorded itself.
struct FakeSenderRun {
    int pid = 0;
    std::string cwd;
    std::vector<std::string> args;
    std::vector<int> fds;
    bool ready = false;
    bool stopped = false;  // ended on a stop request
    bool expired = false;  // ended when its lifetime was over
};

// A private record folder; sets FAKE_SENDER_DIR and FAKE_SENDER_LIFETIME_MS for the
// children started while it lives (set before any thread that spawns is running).
class FakeSenderDir {
public:
    explicit FakeSenderDir(std::chrono::milliseconds lifetime = std::chrono::milliseconds(20000));
    ~FakeSenderDir();
    const std::string& Path() const { return m_path; }
    std::vector<FakeSenderRun> Runs() const;
    // Waits until count runs have recorded themselves as ready.
    std::vector<FakeSenderRun> WaitForRuns(
        size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Waits until every recorded run has ended (stopped or expired).
    bool WaitAllEnded(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

private:
    std::string m_path;
};

// True once /proc has no entry for the pid (ended and reaped, neither running nor a zombie).
bool WaitUntilReaped(int pid, std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace testsupport
