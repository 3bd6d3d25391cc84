#include "platform/NetworkNamespace.h"

#include <unistd.h>

#include <chrono>

#include "platform/ChildProcess.h"

namespace platform {

std::vector<std::string> NetworklessCommandPrefix(const std::string& workFolder,
                                                  const std::atomic<bool>* cancel) {
    std::vector<std::string> prefix{"unshare", "--net"};
    // Creating a network namespace needs CAP_SYS_ADMIN; an ordinary account gets it inside
    // a user namespace of its own.
    if (::geteuid() != 0) prefix.emplace_back("--map-root-user");
    prefix.emplace_back("--");
    std::vector<std::string> trial = prefix;
    trial.emplace_back("true");
    SpawnOptions options;
    options.workingFolder = workFolder;
    options.searchPath = true;
    options.discardOutput = true;
    options.ownProcessGroup = true;
    int exitStatus = -1;
    const int error =
        RunProgramWithTimeout(trial, options, std::chrono::seconds(10), cancel, exitStatus);
    return error == 0 && exitStatus == 0 ? prefix : std::vector<std::string>();
}

}  // namespace platform
