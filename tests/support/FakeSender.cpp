/*
 * Manages the fake sender's records in a private temporary folder. The constructor creates the
 * folder and exports its path and a lifetime through the environment, so children started
 * afterwards inherit both. Runs parses each "<pid>.run" file into a FakeSenderRun, and the two
 * waits poll Runs every 10 ms until their condition holds or the deadline passes. WaitUntilReaped
 * polls /proc instead of the records. The destructor removes the variables and the folder, so the
 * object must outlive the children whose records a test reads.
 */
#include "support/FakeSender.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "platform/Guid.h"

namespace testsupport {

std::string NewCampaignId() {
    std::string id;
    platform::NormalizeGuid(platform::NewBracedGuid(), id);
    return id;
}

FakeSenderDir::FakeSenderDir(std::chrono::milliseconds lifetime) {
    std::string tmpl = std::filesystem::temp_directory_path().string() + "/kova-sender-XXXXXX";
    // mkdtemp fills in the six X characters inside tmpl's own buffer and creates the folder, which
    // is why the writable tmpl.data() is passed.
    if (char* made = mkdtemp(tmpl.data())) m_path = made;
    // The overwrite flag 1 replaces values left in the environment by an earlier FakeSenderDir.
    setenv("FAKE_SENDER_DIR", m_path.c_str(), 1);
    setenv("FAKE_SENDER_LIFETIME_MS", std::to_string(lifetime.count()).c_str(), 1);
}

FakeSenderDir::~FakeSenderDir() {
    unsetenv("FAKE_SENDER_DIR");
    unsetenv("FAKE_SENDER_LIFETIME_MS");
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing when the folder is already gone.
    std::filesystem::remove_all(m_path, ec);
}

std::vector<FakeSenderRun> FakeSenderDir::Runs() const {
    std::vector<FakeSenderRun> runs;
    std::error_code ec;
    // With ec, a missing folder yields no entries instead of throwing; the iteration order is
    // unspecified, so runs come in no particular order.
    for (const auto& entry : std::filesystem::directory_iterator(m_path, ec)) {
        if (entry.path().extension() != ".run") continue;
        FakeSenderRun run;
        // The pid comes from the file name, for example "4242.run" gives 4242.
        run.pid = std::atoi(entry.path().stem().c_str());
        std::ifstream in(entry.path());
        std::string line;
        while (std::getline(in, line)) {
            // rfind with position 0 is a prefix test, so "arg=--x" pushes "--x"; lines matching no
            // case are ignored.
            if (line.rfind("cwd=", 0) == 0)
                run.cwd = line.substr(4);
            else if (line.rfind("arg=", 0) == 0)
                run.args.push_back(line.substr(4));
            else if (line.rfind("fd=", 0) == 0)
                run.fds.push_back(std::atoi(line.c_str() + 3));
            else if (line == "ready")
                run.ready = true;
            else if (line == "stopped")
                run.stopped = true;
            else if (line == "expired")
                run.expired = true;
        }
        runs.push_back(run);
    }
    return runs;
}

std::vector<FakeSenderRun> FakeSenderDir::WaitForRuns(size_t count,
                                                      std::chrono::milliseconds timeout) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto runs = Runs();
        size_t ready = 0;
        for (const auto& r : runs) ready += r.ready ? 1 : 0;
        // At the deadline it returns whatever is recorded, so the caller must check the count
        // itself.
        if (ready >= count || std::chrono::steady_clock::now() >= deadline) return runs;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool FakeSenderDir::WaitAllEnded(std::chrono::milliseconds timeout) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        bool all = true;
        // With no run files at all, all stays true and the wait succeeds at once.
        for (const auto& r : Runs()) all = all && (r.stopped || r.expired);
        if (all) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool WaitUntilReaped(int pid, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string proc = "/proc/" + std::to_string(pid);
    // A zombie keeps its /proc entry, so this loop ends only after the parent has waited for it.
    while (std::filesystem::exists(proc)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace testsupport
