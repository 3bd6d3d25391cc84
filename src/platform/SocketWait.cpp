/*
 * Waits on several sockets at once with a single poll call and writes back, for each entry,
 * whether it can now be read or written.
 */
#include "platform/SocketWait.h"

#include <poll.h>

#include <cerrno>

namespace platform {

int WaitForSockets(std::vector<SocketWait>& sockets, std::chrono::milliseconds timeout) {
    std::vector<pollfd> fds;
    fds.reserve(sockets.size());
    for (auto& s : sockets) {
        short events = 0;
        if (s.wantRead) events |= POLLIN;
        if (s.wantWrite) events |= POLLOUT;
        fds.push_back(pollfd{s.fd, events, 0});
        s.readable = s.writable = false;
    }
    // A negative time-out becomes 0, a poll that returns at once, instead of poll's wait without
    // end.
    int waitMs = timeout.count() < 0 ? 0 : static_cast<int>(timeout.count());
    if (::poll(fds.data(), fds.size(), waitMs) < 0) return errno == EINTR ? 0 : errno;
    for (size_t i = 0; i < fds.size(); ++i) {
        short got = fds[i].revents;
        sockets[i].readable = (got & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0;
        sockets[i].writable = (got & (POLLOUT | POLLERR)) != 0;
    }
    return 0;
}

}  // namespace platform
