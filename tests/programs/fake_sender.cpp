// A stand-in for the sender program in tests. Started as
//   fake_sender -cid {GUID} OPTION...   or   fake_sender -cid {GUID} -testsend
// it creates its stop semaphore "/KM4_SMTPS_STOP_{GUID}" ("Sender Stop Prefix" of the settings
// file given by -config, when it names one), records its working folder
// and arguments, then waits until the semaphore is posted or its lifetime is over.
//
// Environment:
//   FAKE_SENDER_DIR          folder for the record "<pid>.run" (lines: "cwd=...", one
//                            "arg=..." per argument, "fd=N" per open descriptor, "ready"; "stopped"
//                            or "expired" is appended when it ends). Nothing is recorded without
//                            it.
//   FAKE_SENDER_LIFETIME_MS  how long to run without a stop request (default 20000).
//   FAKE_SENDER_NO_STOP      when set, no stop semaphore is made (a sender that cannot
//                            be asked to stop); it runs its lifetime and ends.
//   FAKE_SENDER_EXIT_STATUS  the exit status when its lifetime is over (default 0).
//   FAKE_SENDER_ERROR        written to standard error, with a line end, before it ends.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/NamedSemaphore.h"

namespace {

// The stop semaphore's prefix as the real sender reads it from the settings file.
std::string StopPrefix(const std::string& configPath) {
    std::string prefix = "/KM4_SMTPS_STOP_";
    if (configPath.empty()) return prefix;
    std::ifstream in(configPath);
    const std::string key = "Sender Stop Prefix=";
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.compare(0, key.size(), key) == 0) prefix = line.substr(key.size());
    }
    return prefix;
}

}  // namespace

int main(int argc, char** argv) {
    std::string cid, configPath;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string(argv[i]) == "-cid") cid = argv[i + 1];
        if (std::string(argv[i]) == "-config") configPath = argv[i + 1];
    }
    if (cid.empty()) return 2;

    const char* dir = std::getenv("FAKE_SENDER_DIR");
    const char* lifetimeText = std::getenv("FAKE_SENDER_LIFETIME_MS");
    long lifetime = lifetimeText ? std::atol(lifetimeText) : 20000;

    std::string stopName = StopPrefix(configPath) + cid;
    platform::CNamedSemaphore stop;
    bool created = !std::getenv("FAKE_SENDER_NO_STOP") && stop.Create(stopName);

    // Open descriptors (the listing itself holds one), to show what was inherited.
    std::vector<std::string> fds;
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ec))
        fds.push_back(fd.path().filename().string());

    std::string record;
    if (dir) {
        record = std::string(dir) + "/" + std::to_string(getpid()) + ".run";
        char cwd[4096] = {};
        if (!getcwd(cwd, sizeof(cwd) - 1)) cwd[0] = '\0';
        std::string tmp = record + ".tmp";
        {
            std::ofstream out(tmp);
            out << "cwd=" << cwd << "\n";
            for (int i = 0; i < argc; ++i) out << "arg=" << argv[i] << "\n";
            for (const std::string& fd : fds) out << "fd=" << fd << "\n";
            if (!created) out << "nosemaphore\n";
            out << "ready\n";
        }
        std::rename(tmp.c_str(), record.c_str());
    }

    if (!created) std::this_thread::sleep_for(std::chrono::milliseconds(lifetime));
    bool stopped = created && stop.Wait(std::chrono::milliseconds(lifetime)) ==
                                  platform::CNamedSemaphore::WaitResult::Signalled;
    if (created) platform::CNamedSemaphore::Unlink(stopName);
    if (!record.empty()) {
        std::ofstream out(record, std::ios::app);
        out << (stopped ? "stopped" : "expired") << "\n";
    }
    if (const char* error = std::getenv("FAKE_SENDER_ERROR")) std::fprintf(stderr, "%s\n", error);
    const char* status = std::getenv("FAKE_SENDER_EXIT_STATUS");
    return stopped || !status ? 0 : std::atoi(status);
}
