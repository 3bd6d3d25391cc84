#pragma once
#include <chrono>
#include <vector>

namespace platform {

// One socket a caller waits on, and what it found.
struct SocketWait {
    int fd = -1;
    bool wantRead = false;
    bool wantWrite = false;
    bool readable = false;  // set by WaitForSockets: also on end-of-file or error
    bool writable = false;
};

// Waits until one of the sockets is ready as asked, or the time-out passes (a signal
// ends the wait early, as a time-out would). 0 or the errno value.
int WaitForSockets(std::vector<SocketWait>& sockets, std::chrono::milliseconds timeout);

}  // namespace platform
