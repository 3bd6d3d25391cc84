#pragma once
#include <atomic>
#include <string>
#include <vector>

namespace platform {

// The start of an argument vector that runs the program after it in a network namespace of
// its own (only a loopback device that is down: no address, local or remote, is reachable),
// through util-linux's unshare; as an ordinary account inside a user namespace that maps it
// to root. Tried once with a harmless program in workFolder: empty when this system does not
// allow it (no unshare, user namespaces switched off) or cancel became true meanwhile.
std::vector<std::string> NetworklessCommandPrefix(const std::string& workFolder,
                                                  const std::atomic<bool>* cancel);

}  // namespace platform
